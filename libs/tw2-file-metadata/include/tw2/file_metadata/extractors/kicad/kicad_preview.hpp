#pragma once
// The preview of KiCad schematics ("kicad_sch") and boards ("kicad_pcb"):
// drawn into an SVG document and turned into a lossless WebP picture. A file
// that cannot be drawn (damaged, truncated, no KiCad drawing, over the work
// budget, nothing to draw, a board of a newer version, a rasteriser failure)
// gives an output without a picture, never an error. At most one diagnostic
// line goes to standard error: the newer board's "skipped {reason}", the
// rasteriser's text, or the tally of element kinds not drawn. Stateless; any
// thread.

#include <string>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr DrawColor kSchematicBackground{1, 0xF5, 0xF4, 0xEF};
inline constexpr const char* kTooComplex = "the drawing needs more than its work budget of 3000000 units";

ExtractResult extract_kicad_picture(std::span<const std::uint8_t> content, std::uint32_t edge);

// {"name": count, ...} in ascending byte order of the names, each name
// quoted with backslash escapes.
std::string format_skipped_kinds(const SkippedKinds& kinds);

class KicadPreviewExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"kicad_sch", "kicad_pcb"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge, std::optional<std::string_view>,
                        std::optional<std::string_view>) const override {
    return extract_kicad_picture(content, edge);
  }
};

}  // namespace tw2::file_metadata::kicad
