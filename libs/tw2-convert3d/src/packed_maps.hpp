#pragma once
// Grey maps decoded from texture files, and the metallic-roughness image
// glTF wants packed from separate roughness and metalness maps.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw2::convert3d {

// An image needing more than this is not decoded.
inline constexpr std::uint64_t kMaxDecodedImageBytes = 512ull << 20;

struct GreyMap {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // one luminance byte per pixel
};

// PNG, JPEG, GIF, WebP, BMP, PNM or Radiance HDR bytes, told apart by their
// leading signature only: content without one (TGA, for instance) is never
// guessed at.
bool has_image_signature(std::span<const std::uint8_t> bytes);

// Image bytes with a signature to 8-bit luminance; nothing for other content
// or images above the decoding limit.
std::optional<GreyMap> decode_grey_map(std::span<const std::uint8_t> bytes);

// Image bytes with a signature decoded and encoded again as PNG; nothing when
// decoding or encoding fails or the image is above the decoding limit.
std::optional<std::vector<std::uint8_t>> reencode_as_png(std::span<const std::uint8_t> bytes);

// PNG bytes of the packed map: red 255, green the roughness (inverted when
// asked; 255 without a map), blue the metalness (255 without). The size is
// the larger of the two maps; a smaller map is resized bilinearly. Nothing
// when neither map is given or encoding fails.
std::optional<std::vector<std::uint8_t>> pack_metallic_roughness(const std::optional<GreyMap>& roughness,
                                                                 const std::optional<GreyMap>& metalness,
                                                                 bool invert_roughness);

}  // namespace tw2::convert3d
