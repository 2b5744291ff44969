#pragma once
// Metadata (cad_* keys) and thumbnails of DWG and DXF drawings: the drawing
// is opened within the metadata budget and its scene rendered, or, when a
// render would show little of it, the preview picture a DWG file stores is
// used. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

inline constexpr std::uint32_t kMaxCadThumbnail = 2048;
inline constexpr std::uint64_t kMaxCadThumbnailPixels = 16'777'216;

// The extensions the drawing extractor is registered for.
inline const std::vector<std::string>& cad_extractor_extensions() {
  static const std::vector<std::string> list = {"dwg", "dxf"};
  return list;
}

// A DWG's stored preview picture is looked for in `content` itself.
// Errors: the drawing's own error text when it cannot be read and there is
// no preview, "render buffer does not match its size", and WebP failures.
ExtractResult extract_cad_metadata(std::span<const std::uint8_t> content, std::uint32_t size,
                                   std::optional<std::string_view> extension);

// Pixel size of a render of a w x h view for a requested size.
std::pair<std::uint32_t, std::uint32_t> cad_thumbnail_size(double w, double h, std::uint32_t size);

class CadDrawingExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return cad_extractor_extensions(); }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension, std::optional<std::string_view>) const override {
    return extract_cad_metadata(content, edge, extension);
  }
};

}  // namespace tw2::file_metadata
