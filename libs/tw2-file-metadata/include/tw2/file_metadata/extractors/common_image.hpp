#pragma once
// Ordinary pictures (PNG, JPEG, GIF, BMP, TIFF, TGA, ICO, WebP): decoded by
// the decoder their extension names, turned upright by their EXIF
// orientation and scaled to a WebP thumbnail. No metadata.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

struct DecodedImage {
  std::vector<std::uint8_t> rgba;  // width × height × 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Pictures larger than this many pixels (or 32768 on a side) are refused
// before any pixel buffer is made: 256 MiB of RGBA, within the 512 MiB a
// preview may use. The decoders that hand over a buffer of their own (GIF,
// BMP, TGA) take half, as the picture is copied once out of it.
inline constexpr std::uint64_t kMaxDecodedPixels = 64ull * 1000 * 1000;
inline constexpr std::uint64_t kMaxCopiedPixels = kMaxDecodedPixels / 2;

// Decodes with the decoder of `format` ("png", "jpg", "jpeg", "gif", "bmp",
// "tif", "tiff", "tga", "ico", "webp", ASCII case ignored); any other format
// or none detects the kind from the content. The error is the decoder's message.
// A JPEG may come out reduced (by 2, 4 or 8) while its longer side stays at
// least 2 × `reduce_to`; a WebP more than 4 × `reduce_to` on a side comes out
// scaled to fit 2 × `reduce_to`; 0 keeps every picture at full size.
// A TIFF comes out turned upright by its orientation tag.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> format,
                                                      std::uint32_t reduce_to = 0);

// Whether the bytes can be a TGA file. TGA has no signature; its second
// byte, the colour-map type, is 0 or 1, where every other format the
// decoders know carries a letter or a marker there.
bool has_tga_header(std::span<const std::uint8_t> bytes);

// The entry of an ICO file that decoding it shows: the largest readable one.
std::expected<std::span<const std::uint8_t>, std::string> ico_chosen_entry(std::span<const std::uint8_t> bytes);

// A bitmap (DIB) entry of an ICO file as a BMP file the decoders read: a file
// header in front and half its height, as the AND mask below is dropped.
std::expected<std::vector<std::uint8_t>, std::string> ico_entry_as_bmp(std::span<const std::uint8_t> entry);

// The EXIF orientation (tag 274) of the primary image, if the bytes carry one.
std::optional<int> exif_orientation(std::span<const std::uint8_t> bytes);
// Turns a picture by an EXIF orientation value (2 to 8; others leave it).
DecodedImage apply_orientation(DecodedImage image, int orientation);

class CommonImageExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override;
  // Failure: "image decode error: {}".
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
