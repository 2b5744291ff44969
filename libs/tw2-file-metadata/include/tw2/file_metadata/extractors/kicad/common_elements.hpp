#pragma once
// The small elements KiCad schematics and boards share (colours, strokes,
// fills, text effects, points, flags, text markup), read from the node tree
// with their defaults. Lengths are the file's millimetres, used unchanged as
// drawing units. Nothing here fails: missing or malformed parts give the
// defaults, and only placed points report invalidity (beyond 1,000,000).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr double kMaxKicadCoordinate = 1'000'000;

enum class KicadLineStyle : std::uint8_t { default_style, solid, dash, dot, dash_dot, dash_dot_dot };

struct KicadStroke {
  std::optional<DrawColor> color;
  double width = 0;
  KicadLineStyle style = KicadLineStyle::default_style;
};

struct KicadFill {
  enum class Kind : std::uint8_t { none, outline, background, color };
  Kind kind = Kind::none;
  DrawColor color;  // for `color`
};

struct KicadTextEffects {
  std::optional<DrawColor> color;
  double height = 1.27;
  double width = 1.27;
  double thickness = 0;
  bool bold = false, italic = false, mirrored = false, hidden = false;
  std::uint8_t h_justify = 1;  // 0 left, 1 centre, 2 right
  std::uint8_t v_justify = 1;  // 0 top, 1 centre, 2 bottom
};

struct Placement {
  double x = 0, y = 0;
  double angle = 0;  // degrees
};

// The rotation every KiCad placement uses: 0, 90, 180 and 270 exact;
// otherwise (x cos t + y sin t, y cos t - x sin t).
DrawPoint rotate_point(DrawPoint p, double degrees);
// Rotated by the placement's angle, then moved to its position.
DrawPoint place(const Placement& placement, DrawPoint local);

// 2 when absent, 1 set, 0 explicitly off ("false"/"no").
std::uint8_t read_kicad_flag(const SexprNode& node, std::string_view name);
std::optional<DrawColor> read_kicad_color(const SexprNode& node);
KicadStroke read_kicad_stroke(const SexprNode& node);
KicadFill read_kicad_fill(const SexprNode& node);
KicadTextEffects read_kicad_effects(const SexprNode& node);
std::optional<DrawPoint> read_kicad_point(const SexprNode& node, std::string_view name);
// Argument i of the first child list headed `name`.
std::optional<double> child_number(const SexprNode& node, std::string_view name, std::size_t i);
std::optional<std::string_view> child_text(const SexprNode& node, std::string_view name, std::size_t i);
std::optional<DrawPoint> read_kicad_point_placed(const SexprNode& node, std::string_view name, const Placement& p);
std::vector<DrawPoint> read_kicad_pts(const SexprNode& node);
// A polygon ("pts", at least 3) or a rectangle ("start"/"end"), placed;
// nothing when missing or any point lies beyond the limit.
std::optional<std::vector<DrawPoint>> read_kicad_shape_points(const SexprNode& node, const Placement& p);
// 52 points: four 13-point corner arcs.
std::vector<DrawPoint> rounded_rect_outline(double x1, double y1, double x2, double y2, double radius);
// Markup groups (~{..}, ^{..}, _{..}) removed and {name} escapes resolved.
std::string kicad_plain_text(std::string_view text);

}  // namespace tw2::file_metadata::kicad
