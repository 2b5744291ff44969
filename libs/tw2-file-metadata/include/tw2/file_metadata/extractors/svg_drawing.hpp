#pragma once
// SVG drawings rasterised at thumbnail size (lossless WebP). Filter
// references to ids the document lacks are removed first; a drawing without
// a declared size is framed by its content; physical units count 96 pixels
// per inch. Outside input is bounded: at most 32 MiB of text and 200,000
// elements, no entity declarations, and no external resources (nothing
// outside the document is ever loaded).

#include <cstdint>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

inline constexpr std::size_t kMaxSvgBytes = 32u << 20;
inline constexpr std::uint64_t kMaxSvgElements = 200000;

// Failures: "invalid UTF-8: {}", "SVG parse error: {}", "failed to create
// pixmap", "pixmap to image failed", "WebP encode: {}".
class SvgDrawingExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"svg"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
