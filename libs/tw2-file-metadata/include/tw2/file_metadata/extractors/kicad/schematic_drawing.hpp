#pragma once
// A KiCad schematic sheet ("kicad_sch") drawn through a DrawingSink: the
// page and worksheet, every drawable item of the sheet in file order, then
// the placed library symbols. Sub-sheets are drawn as their boxes; their
// files are not opened. One call owns the sink; nothing survives the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

namespace tw2::file_metadata::kicad {

// Layers: 0 worksheet, 1 fills, 2 pins, 3 images, 4 shapes and texts,
// 5 outlines and symbol graphics, 6 wires, 7 junctions, 8 labels,
// 9 fields, 10 do-not-populate marks.
inline constexpr std::size_t kSchematicLayers = 11;

// The page as view box and the kinds left undrawn (unrecognised top-level
// kinds and drawable elements lacking required data, merged); nothing when
// the root is not a schematic or the sink's budget overflowed.
std::optional<KicadDrawingResult> draw_kicad_schematic(const SexprNode& root, DrawingSink& sink);

// 0 input, 1 output, 2 bidirectional, 3 tri_state, 4 passive; else `fallback`.
std::uint8_t read_label_shape(std::string_view text, std::uint8_t fallback);
// The unit suffix: 1 A, 26 Z, 27 AA, 28 AB.
std::string unit_letters(std::uint64_t n);
// The pale colour of a do-not-populate symbol.
DrawColor dim_for_dnp(const DrawColor& c);

}  // namespace tw2::file_metadata::kicad
