#pragma once
// The preview of KiCad schematics ("kicad_sch") and boards ("kicad_pcb"):
// drawn into an SVG document and turned into a lossless WebP picture. Never
// fails: a file that cannot be drawn gives an output without a picture, with
// at most one diagnostic line on standard error. Stateless; any thread.

#include <string>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr DrawColor kSchematicBackground{1, 0xF5, 0xF4, 0xEF};

ExtractOutput extract_kicad_picture(std::span<const std::uint8_t> content, std::uint32_t edge);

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
