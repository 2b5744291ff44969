/*
 * Turns an EAGLE XML schematic into a thumbnail plus a small metadata record. Pages are listed,
 * measured by drawing them into a bounds meter, and given offsets along a row. The preview then
 * draws the first measurable page again, this time into an SVG writer, and rasterises the result.
 * Both passes use the same drawing routine, so the measured box matches what is drawn.
 */
#include "tw2/file_metadata/extractors/eagle/preview.hpp"

#include <cmath>
#include <cstdio>

#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"

namespace tw2::file_metadata::eagle {

namespace {

constexpr double kGrid = 250, kGap = 20, kMaxExtent = 1'000'000;
constexpr std::size_t kSinkLayers = 256;

void diagnostic(const std::string& text) {
  const std::string line = "[tw2-file-metadata] eagle: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Rejects NaN and infinity as well as coordinates too large to lay out.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxExtent; }

}  // namespace

// The schematic's own sheets come first, marked 0, followed by those of each module, marked 1 with
// the module's index. This order decides which page the preview prefers.
std::vector<EaglePage> eagle_pages(const EagleSchematic& s) {
  std::vector<EaglePage> out;
  for (std::size_t i = 0; i < s.sheets.size(); ++i) out.push_back({0, 0, i});
  for (std::size_t m = 0; m < s.modules.size(); ++m)
    for (std::size_t i = 0; i < s.modules[m].sheets.size(); ++i) out.push_back({1, m, i});
  return out;
}

// With first_only it stops after the first page that can be placed, which need not be the first
// listed. The overflow flag is only ever set, so the caller must initialise it; null is accepted.
std::vector<PlacedPage> layout_eagle_pages(const EagleSchematic& s, const std::vector<EaglePage>& pages,
                                           bool first_only, bool* overflowed) {
  std::vector<PlacedPage> out;
  double cursor = 0;
  for (const auto& page : pages) {
    kicad::BoundsMeter meter;
    (void)draw_eagle_page(s, page, 0, 0, meter);
    const auto b = meter.bounds();
    if (meter.overflowed() && overflowed) *overflowed = true;
    // A page that is empty, overflowing or out of range is left out and takes no room in the row.
    if (meter.overflowed() || !b || !usable(b->min_x) || !usable(b->min_y) || !usable(b->max_x) || !usable(b->max_y))
      continue;
    double dx = 0;
    if (!out.empty()) {
      // A page reaching left of its origin is pushed right in whole grid steps. After a first page
      // spanning -30 to 400 the cursor is ceil(450 / 250) * 250 = 500. If the next also starts at
      // -30, need is 10 and dx becomes 750.
      const double need = -kGap - b->min_x;
      dx = cursor + (need > 0 ? std::ceil(need / kGrid) * kGrid : 0);
    }
    cursor = dx + std::ceil((b->max_x - std::min(b->min_x, 0.0) + kGap) / kGrid) * kGrid;
    // The vertical values are negated and swapped, so top is the larger number here. The view box
    // in the renderer negates top again to get back to drawing coordinates.
    out.push_back({page, dx, 0, b->min_x + dx, -b->max_y, b->max_x + dx, -b->min_y});
    if (first_only) break;
  }
  return out;
}

// Each path returns a success value: empty for input that is not handled, metadata alone when
// drawing fails, or metadata with a thumbnail.
ExtractResult render_eagle_preview(std::span<const std::uint8_t> content, std::uint32_t edge) {
  ExtractOutput out;
  // A file the reader does not handle is no failure: other ".sch" files
  // simply have no preview, and requesters are told nothing.
  if (!sniff_eagle_xml(content)) return out;
  auto schematic = read_eagle_schematic(content);
  if (!schematic) return out;
  out.metadata = nlohmann::json{{"sch_format", "eagle"}};
  // Past this point the metadata is the result even without a picture.
  const auto placed = layout_eagle_pages(*schematic, eagle_pages(*schematic), true);
  if (placed.empty()) return out;
  const PlacedPage& p = placed.front();
  kicad::SvgWriter writer(kSinkLayers);
  SkippedItems skipped = draw_eagle_page(*schematic, p.page, p.dx, p.dy, writer);
  if (writer.overflowed()) return out;
  const double w = p.right - p.left, h = p.top - p.bottom;
  // Adds a 5% margin on each side: a width of 400 starts 20 further left and becomes 440.
  const kicad::ViewBox view{p.left - 0.05 * w, -p.top - 0.05 * h, 1.1 * w, 1.1 * h};
  const std::string document = std::move(writer).finish(view, {1, 255, 255, 255});
  // Adds what the reader skipped to what drawing skipped, so one diagnostic line covers both.
  for (const auto& [name, count] : schematic->skipped) skipped[name] += count;
  if (!skipped.empty()) {
    kicad::SkippedKinds kinds(skipped.begin(), skipped.end());
    diagnostic("skipped " + kicad::format_skipped_kinds(kinds));
  }
  const auto [pw, ph] = kicad::fit_raster_size(edge, kicad::kMaxPictureSide, view.width, view.height);
  auto picture = kicad::rasterise_svg_picture(document, pw, ph);
  if (!picture) {
    diagnostic(picture.error());
    return out;
  }
  out.thumbnail = std::move(*picture);
  return out;
}

}  // namespace tw2::file_metadata::eagle
