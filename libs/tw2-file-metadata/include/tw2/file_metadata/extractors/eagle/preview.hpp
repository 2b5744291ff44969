#pragma once
// EAGLE schematic pages side by side, and the preview of an EAGLE schematic:
// its first page with a usable extent, drawn into an SVG document and turned
// into a lossless WebP picture. Stateless; any thread.

#include <optional>
#include <vector>

#include "tw2/file_metadata/extractors/eagle/sheet.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::eagle {

struct PlacedPage {
  EaglePage page;
  double dx = 0, dy = 0;
  double left = 0, bottom = 0, right = 0, top = 0;  // millimetres, y up, offset included
};

// Every sheet of the schematic, then every sheet of each module, in order.
std::vector<EaglePage> eagle_pages(const EagleSchematic& schematic);

// Pages measured and placed left to right on a 250 mm grid, at least 20 mm
// apart; pages without a usable extent are left out. With `first_only`, stops
// after the first placed page. `*overflowed`, when given, tells whether a
// page was left out because measuring it ran out of the work budget.
std::vector<PlacedPage> layout_eagle_pages(const EagleSchematic& schematic, const std::vector<EaglePage>& pages,
                                           bool first_only = false, bool* overflowed = nullptr);

// Picture (or none) and the metadata {"sch_format": "eagle"}; neither for
// bytes the EAGLE reader does not handle. Never fails. The skipped kinds and
// a rasterising error are single lines on standard error beginning
// "[tw2-file-metadata] eagle: "; a drawing over its work budget logs nothing.
ExtractResult render_eagle_preview(std::span<const std::uint8_t> content, std::uint32_t edge);

class EaglePreviewExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"sch"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge, std::optional<std::string_view>,
                        std::optional<std::string_view>) const override {
    return render_eagle_preview(content, edge);
  }
};

}  // namespace tw2::file_metadata::eagle
