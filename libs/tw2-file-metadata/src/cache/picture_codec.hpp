#pragma once
// Decoding of picture bytes into RGBA for the chosen-thumbnail path.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

namespace tw2::file_metadata::cache_detail {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width × height × 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Any picture the common image decoder reads, its kind found from the content.
std::expected<RgbaImage, std::string> decode_picture(std::span<const std::uint8_t> bytes);

}  // namespace tw2::file_metadata::cache_detail

namespace tw2::file_metadata::cache_detail {
// Width and height from a JPEG, PNG, GIF or WebP header, without decoding.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_header_size(std::span<const std::uint8_t> bytes);
}  // namespace tw2::file_metadata::cache_detail

namespace tw2::file_metadata::cache_detail {
// Lossless WebP of `rgba` (rows `stride` bytes apart); nothing when the
// encoder fails. Transparent pixels may lose their colour, as the library's
// plain lossless call does.
std::optional<std::vector<std::uint8_t>> encode_lossless_webp(const std::uint8_t* rgba, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t stride);
}  // namespace tw2::file_metadata::cache_detail
