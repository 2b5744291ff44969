#pragma once
// What a KiCad board ("kicad_pcb") holds that its preview draws: a flat list
// of items, each tied to one layer (pads and vias to several), the copper
// layer stack and the board's text variables. Pure; nothing here fails:
// elements beyond the coordinate limit, lacking required children or of an
// unknown pad type or shape are dropped, and unknown element kinds are
// counted by name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/file_metadata/extractors/kicad/common_elements.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"

namespace tw2::file_metadata::kicad {

// Boards of this version and later use a placement model we do not draw.
inline constexpr double kKicad11BoardVersion = 20260616;

using TextVariables = std::vector<std::pair<std::string, std::string>>;

enum class BoardShapeKind : std::uint8_t { line, arc, circle, rectangle, polygon, curve };

// Points: line (start, end), arc (start, middle, end), circle (centre, a
// point on it), rectangle (start, end), polygon (its points), curve (four
// control points).
struct BoardShape {
  BoardShapeKind kind = BoardShapeKind::line;
  std::vector<DrawPoint> points;
  double width = 0;
  bool filled = false;
  KicadStroke stroke;
};

enum class PadType : std::uint8_t { thru_hole = 0, smd = 1, connect = 2, np_thru_hole = 3 };
enum class PadShape : std::uint8_t { circle = 0, rect = 1, oval = 2, trapezoid = 3, roundrect = 4, custom = 5 };

// Chamfered corners of a pad.
inline constexpr std::uint8_t kChamferTopLeft = 1, kChamferTopRight = 2, kChamferBottomLeft = 4,
                              kChamferBottomRight = 8;

struct PadHole {
  double width = 0, height = 0;
  DrawPoint offset;
};

struct BoardPad {
  DrawPoint position;
  double angle = 0;  // degrees, footprint angle included
  double width = 0, height = 0;
  PadType type = PadType::smd;
  PadShape shape = PadShape::circle;
  std::vector<std::string> layers;
  double corner_ratio = 0, chamfer_ratio = 0;
  std::uint8_t chamfer_corners = 0;
  double delta_x = 0, delta_y = 0;       // the two numbers of "rect_delta"
  std::vector<BoardShape> primitives;   // pad coordinates
  bool rect_anchor = false;
  std::optional<PadHole> hole;
};

struct BoardSegment {
  DrawPoint start, end;
  double width = 0;
};
struct BoardArc {
  DrawPoint start, middle, end;
  double width = 0;
};
struct BoardVia {
  DrawPoint position;
  double size = 0;
  std::optional<double> drill;
  std::vector<std::string> layers;
};
struct BoardZone {
  std::vector<DrawPoint> polygon;
  bool teardrop = false;
};
struct BoardText {
  std::string text;  // variables expanded, markup removed
  KicadTextEffects effects;
  DrawPoint position;
  double angle = 0;
  bool knockout = false;
};

using BoardItemValue = std::variant<BoardPad, BoardSegment, BoardArc, BoardVia, BoardZone, BoardShape, BoardText>;

struct BoardItem {
  std::string layer;  // pads and vias: their first layer; see `layers`
  BoardItemValue value;
};

struct BoardModel {
  std::vector<BoardItem> items;
  std::vector<std::string> copper_stack;  // "F.Cu", inner layers ascending, "B.Cu"
  TextVariables variables;
  SkippedKinds skipped;
};

// Nothing when the root is not a "kicad_pcb" list.
std::optional<BoardModel> read_kicad_board(const SexprNode& root);

// "kicad11_transform" for a board of version 20260616 or later.
std::optional<std::string> check_board_version(const SexprNode& root);

// The layers an item is drawn on.
std::vector<std::string_view> board_item_layers(const BoardItem& item);

// "${NAME}" from the footprint's variables (ASCII case ignored),
// FOOTPRINT_LIBRARY / FOOTPRINT_NAME from its library identifier, then the
// board's. Unknown names, and values that would grow the text by more than
// 256 bytes, stay written; at most 256 bytes of one value are inserted.
// `footprint_id` is nothing for texts outside a footprint, where the two
// footprint names are unknown.
std::string expand_board_text_variables(std::string_view text, const TextVariables& footprint,
                                        std::optional<std::string_view> footprint_id, const TextVariables& board);

}  // namespace tw2::file_metadata::kicad
