#pragma once
// A KiCad board drawn as seen from the top: back silkscreen, the copper
// layers from bottom to top, vias, holes, front silkscreen and the outline,
// each layer in its own colour on a dark background. Goes through any
// DrawingSink and its work budget; one drawer owns the sink and measurer.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/file_metadata/extractors/kicad/board_model.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr DrawColor kBoardBackground{1, 0x00, 0x10, 0x23};

// What a schematic or board drawing gives: its view box and the element
// kinds it left undrawn (name to count).
struct KicadDrawingResult {
  ViewBox view;
  SkippedKinds skipped;
};

// Opaque colour of a drawn layer; nothing for layers that are not drawn.
std::optional<DrawColor> layer_color(std::string_view layer);

// Draws the board; nothing when nothing could be drawn or the budget ran out.
std::optional<KicadDrawingResult> draw_board(const BoardModel& board, DrawingSink& sink, TextMeasurer& measurer);
// Reads (read_kicad_board) and draws; nothing for a board of a refused
// version (see check_board_version) or one that is not a board.
std::optional<KicadDrawingResult> draw_kicad_document(const SexprNode& root, DrawingSink& sink,
                                                      TextMeasurer& measurer);

// The SVG path of a pad's copper in board coordinates; `commands` receives
// the number of path commands written.
std::string pad_outline(const BoardPad& pad, std::size_t& commands);

// Corners of a text's box widened by `margin`, turned by its angle and moved
// to its position.
std::array<DrawPoint, 4> text_box_corners(const BoardText& text, TextMeasurer& measurer, double margin);

}  // namespace tw2::file_metadata::kicad
