#pragma once
// The thumbnail every worker-based extractor produces: a decoded picture
// reduced to fit the thumbnail edge and encoded as lossless WebP. Pure.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Straight (not premultiplied) RGBA, row by row.
struct RgbaPicture {
  std::vector<std::uint8_t> pixels;  // width × height × 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A box-averaging reduction of `picture` to fit within `max_w` × `max_h`,
// keeping its aspect ratio (every side at least 1 pixel).
RgbaPicture box_reduce_to_fit(const RgbaPicture& picture, std::uint32_t max_w, std::uint32_t max_h);

// Unchanged when both sides are at most `size`; otherwise first reduced to fit
// 2·size when a side exceeds 4·size, then to fit size; encoded as lossless
// WebP. Errors: "WebP encode error: <encoder text>".
std::expected<EncodedPicture, std::string> encode_thumbnail_webp(const RgbaPicture& picture, std::uint32_t size);

// Any picture the common image decoder reads. Errors: "decode: <text>".
std::expected<RgbaPicture, std::string> decode_rendered_picture(std::span<const std::uint8_t> bytes);

}  // namespace tw2::file_metadata
