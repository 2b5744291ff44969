#pragma once
// OpenEXR and Radiance HDR images tone mapped with a filmic curve into sRGB
// thumbnails. The kind is found from the content (the OpenEXR magic number),
// not the extension. No metadata.

#include <cstdint>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Pictures beyond these pixel counts are refused before any buffer is made
// (OpenEXR is tone mapped in strips into 8-bit samples; Radiance decodes to
// floats whole).
inline constexpr std::uint64_t kMaxExrPixels = 40'000'000;
inline constexpr std::uint64_t kMaxRadiancePixels = 16'000'000;

// One colour value through the tone curve and sRGB encoding, and an alpha value.
std::uint8_t tone_map_sample(float v);
std::uint8_t alpha_sample(float v);

// Failures: "EXR read error: {}", "HDR load error: {}".
class HighDynamicRangeExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"exr", "hdr"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
