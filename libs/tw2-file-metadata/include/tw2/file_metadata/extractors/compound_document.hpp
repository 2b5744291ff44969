#pragma once
// Compound-document (OLE) files that keep a preview picture, as a
// "Thumbnail" stream or as the thumbnail property of their summary
// information (3ds Max scenes). No metadata.

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// The clipboard data of the thumbnail property (id 17, type 71) of a
// property-set stream: format and data; none when the stream has none.
struct ClipboardData {
  std::int32_t format = 0;
  std::span<const std::uint8_t> data;
};
std::optional<ClipboardData> summary_thumbnail(std::span<const std::uint8_t> stream);

// Failures: "OLE error: {}", "no thumbnail in OLE file", read errors.
class CompoundDocumentExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"max"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
