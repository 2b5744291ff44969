#pragma once
// Layered image documents (PSD and PSB): a thumbnail of the merged
// (composite) image and the document's size, depth, colour mode and layer
// count as metadata.

#include "tw2/file_metadata/extractors/common_image.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// The facts read from a document's header and sections.
struct PsdDocument {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t channels = 0;
  std::uint16_t depth = 0;
  std::uint16_t color_mode = 0;
  std::uint32_t layers = 0;
};

// Metadata keys: "layers", "width", "height", "bit_depth", "color_space".
// Failures: "PSD parse error: {}" (header and sections), "PSD to image
// failed" (composite data shorter than the declared picture). Documents over
// 30000 pixels a side (PSD), 300000 (PSB) or kMaxDecodedPixels in all are
// refused before any pixel buffer is made.
// The document's merged picture, straight RGBA; the extractor's failure
// texts. Every section length is checked against the bytes, so a document cut
// short or followed by garbage is refused rather than read as black.
std::expected<DecodedImage, std::string> decode_psd_composite(std::span<const std::uint8_t> content);

class LayeredImageExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"psd", "psb"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
