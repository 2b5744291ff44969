#pragma once
// The small preview picture a DWG drawing may carry, found and decoded
// without reading the drawing; and the wrapping of a bare device-independent
// bitmap into a BMP file, which other embedded previews need too.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {

// Errors: "not a DWG file", "truncated DWG header", "DWG was saved without a
// preview", "DWG preview address is not an image page", "truncated DWG image
// page", "DWG preview is WMF, which has no renderer", "no decodable image in
// the DWG preview". PNG entries are tried before bitmaps.
std::expected<DecodedImage, std::string> extract_dwg_preview(std::span<const std::uint8_t> content);

// "BM", size, offset of the pixels, then the bitmap; none when the bitmap's
// header, palette and pixels do not fit.
std::optional<std::vector<std::uint8_t>> wrap_dib_as_bmp(std::span<const std::uint8_t> dib);

}  // namespace tw2::file_metadata
