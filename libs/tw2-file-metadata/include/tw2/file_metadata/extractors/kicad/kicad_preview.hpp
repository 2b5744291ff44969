#pragma once
// The preview of KiCad schematics ("kicad_sch") and boards ("kicad_pcb"):
// drawn into an SVG document and turned into a lossless WebP picture. A file
// that cannot be drawn fails with the reason as the error's detail: the
// reader's own text (a damaged or truncated file), kNotKicadDrawing,
// kTooComplex (the work budget ran out), kNothingDrawn, "skipped {reason}"
// (a board of a newer version) or the rasteriser's text. At most one
// diagnostic line goes to standard error. Stateless; any thread.

#include <string>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr DrawColor kSchematicBackground{1, 0xF5, 0xF4, 0xEF};
inline constexpr const char* kNotKicadDrawing = "not a KiCad schematic or board";
inline constexpr const char* kTooComplex = "the drawing needs more than its work budget of 3000000 units";
inline constexpr const char* kNothingDrawn = "the drawing has nothing to draw";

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
