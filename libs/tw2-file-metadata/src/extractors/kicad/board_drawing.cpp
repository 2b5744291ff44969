/*
 * Draws a KiCad board as vector shapes into a DrawingSink. The parsed document becomes a board
 * model, whose items are indexed by layer; the view box is fixed next, because default stroke
 * widths depend on it. Layers are then painted from back to front, with vias and holes between the
 * copper and the front silkscreen. Pads and holes go through a path builder that turns pad-local
 * geometry into SVG path text in board coordinates. The sink's budget is shared by all steps: once
 * it overflows, drawing stops and no result is returned.
 */
#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace tw2::file_metadata::kicad {

namespace {

constexpr DrawColor kHoleRim{1, 0xE3, 0xB7, 0x2E};
constexpr DrawColor kViaHoleRim{1, 0xEC, 0xEC, 0xEC};
constexpr DrawColor kNonPlatedHole{1, 0x1A, 0xC4, 0xD2};
constexpr double kRimWidth = 0.03;

constexpr DrawColor rgb(std::uint32_t v) {
  return {1, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bool finite(DrawPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Appends path commands in board coordinates: pad-local points are turned by
// the pad angle and moved to the pad position.
class BoardPathBuilder {
 public:
  BoardPathBuilder(DrawPoint origin, double angle) : origin_(origin), angle_(angle) {}

  void move(DrawPoint p) { command('M', p); }
  void line(DrawPoint p) { command('L', p); }
  // The radius is not changed by the pad transform, as that only turns and moves. The large-arc
  // flag is fixed at 0, so an arc covers at most a half turn.
  void arc(double r, bool sweep, DrawPoint p) {
    const DrawPoint q = map(p);
    const auto f = format_svg_number;
    text_ += "A" + f(r) + " " + f(r) + " 0 0 " + (sweep ? "1" : "0") + " " + f(q.x) + " " + f(q.y);
    ++commands_;
  }
  void close() {
    text_ += "Z";
    ++commands_;
  }

  // Two half turns are needed because an SVG arc that ends where it starts draws nothing. `sweep =
  // false` reverses the winding, which lets a circle cut a hole in an outer one.
  void circle(DrawPoint c, double r, bool sweep = true) {
    if (!(r > 0)) return;
    move({c.x + r, c.y});
    arc(r, sweep, {c.x - r, c.y});
    arc(r, sweep, {c.x + r, c.y});
    close();
  }
  // A thick segment of half-width c, oriented like normalised polygons.
  void stadium(DrawPoint a, DrawPoint b, double c) {
    if (!(c > 0)) return;
    const double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
    // A segment this short has no usable direction and would divide by almost zero, so it becomes
    // a round dot. The negated test also catches NaN.
    if (!(len >= 1e-9)) return circle(a, c);
    // The normal points to the side that makes the outline clockwise with y down. From (0,0) to
    // (4,0) with c = 1, n is (0,-1): the path runs (0,-1), (4,-1), round to (4,1), (0,1) and back.
    const DrawPoint n{dy / len * c, -dx / len * c};
    move({a.x + n.x, a.y + n.y});
    line({b.x + n.x, b.y + n.y});
    arc(c, true, {b.x - n.x, b.y - n.y});
    line({a.x - n.x, a.y - n.y});
    arc(c, true, {a.x + n.x, a.y + n.y});
    close();
  }
  // Puts all polygons into one winding, so that overlapping subpaths of a pad add up under nonzero
  // filling instead of cancelling out.
  void polygon(std::vector<DrawPoint> pts) {
    if (pts.size() < 2) return;
    double area = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const DrawPoint& p = pts[i];
      const DrawPoint& q = pts[(i + 1) % pts.size()];
      // Shoelace sum, twice the signed area. The square (0,0), (2,0), (2,2), (0,2) gives 8, which
      // is positive, so its order is kept; the reverse order gives -8 and is turned round.
      area += p.x * q.y - q.x * p.y;
    }
    if (area < 0) std::reverse(pts.begin(), pts.end());
    move(pts.front());
    for (std::size_t i = 1; i < pts.size(); ++i) line(pts[i]);
    close();
  }

  // Moves the text out, so the builder is finished afterwards; read `commands()` before this call.
  std::string take() && { return std::move(text_); }
  // Counts every path letter written, including Z; draw_pad relies on that when it charges the
  // budget.
  std::size_t commands() const { return commands_; }

 private:
  DrawPoint map(DrawPoint p) const {
    const DrawPoint r = rotate_point(p, angle_);
    return {r.x + origin_.x, r.y + origin_.y};
  }
  void command(char letter, DrawPoint p) {
    const DrawPoint q = map(p);
    text_ += letter + format_svg_number(q.x) + " " + format_svg_number(q.y);
    ++commands_;
  }
  DrawPoint origin_;
  double angle_;
  std::string text_;
  std::size_t commands_ = 0;
};

// Samples a cubic Bezier at 17 points, both ends included. Fewer than four control points give an
// empty list, for which no stroke is drawn.
std::vector<DrawPoint> flatten_curve(const std::vector<DrawPoint>& c) {
  std::vector<DrawPoint> out;
  if (c.size() < 4) return out;
  constexpr int kSteps = 16;
  for (int i = 0; i <= kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
    out.push_back({a * c[0].x + b * c[1].x + d * c[2].x + e * c[3].x, a * c[0].y + b * c[1].y + d * c[2].y + e * c[3].y});
  }
  return out;
}

// `a` and `h` are the half width and half height. Both ratios apply to the shorter side and are
// capped at the half sides, so the cuts of neighbouring corners can meet but not cross: a 2 x 1
// pad with ratio 0.25 gets a radius of 0.25.
void rounded_rect(BoardPathBuilder& b, const BoardPad& pad, double a, double h) {
  const double m = std::min(pad.width, pad.height);
  const double r = std::min({std::max(pad.corner_ratio * m, 0.0), a, h});
  const double k = std::min({std::max(pad.chamfer_ratio * m, 0.0), a, h});
  // Clockwise from the top left with y down, matching the winding of the other outlines. The order
  // also decides the sweep of the arcs below.
  const struct {
    DrawPoint corner, in, out;  // unit directions of the incoming and outgoing edges
    std::uint8_t flag;
  } corners[] = {{{-a, -h}, {0, -1}, {1, 0}, kChamferTopLeft},
                 {{a, -h}, {1, 0}, {0, 1}, kChamferTopRight},
                 {{a, h}, {0, 1}, {-1, 0}, kChamferBottomRight},
                 {{-a, h}, {-1, 0}, {0, -1}, kChamferBottomLeft}};
  bool first = true;
  for (const auto& c : corners) {
    const bool chamfer = k > 0 && (pad.chamfer_corners & c.flag);
    // A flagged corner takes the chamfer in place of the rounding. With half sides 1 and 0.5 and a
    // cut of 0.25, the top left corner is entered at (-1,-0.25) and left at (-0.75,-0.5).
    const double cut = chamfer ? k : r;
    const DrawPoint before{c.corner.x - c.in.x * cut, c.corner.y - c.in.y * cut};
    first ? b.move(before) : b.line(before);
    first = false;
    // With no cut, `before` is the corner itself, and a second point there would add nothing.
    if (cut > 0) {
      const DrawPoint after{c.corner.x + c.out.x * cut, c.corner.y + c.out.y * cut};
      chamfer ? b.line(after) : b.arc(r, true, after);
    }
  }
  b.close();
}

// The pad is a single filled path without a stroke, so the line width of a primitive has to be
// turned into filled area: one stadium for each segment, whose round ends cover the joints.
void custom_primitive(BoardPathBuilder& b, const BoardShape& s) {
  const double half = s.width / 2;
  auto stadiums = [&](const std::vector<DrawPoint>& pts, bool closed) {
    if (!(half > 0)) return;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) b.stadium(pts[i], pts[i + 1], half);
    // With just two points the closing segment would repeat the only one.
    if (closed && pts.size() > 2) b.stadium(pts.back(), pts.front(), half);
  };
  switch (s.kind) {
    case BoardShapeKind::line: stadiums(s.points, false); break;
    case BoardShapeKind::arc: stadiums(arc_to_polyline(s.points[0], s.points[1], s.points[2], 8), false); break;
    case BoardShapeKind::circle: {
      const double r = std::hypot(s.points[1].x - s.points[0].x, s.points[1].y - s.points[0].y);
      // An unfilled circle is a disc with a second circle of opposite winding inside it: radius 2
      // and width 0.5 give 2.25 and 1.75. If the stroke reaches the centre, the inner radius is
      // not positive, `circle` skips it and the disc stays whole.
      if (s.filled || half > 0) b.circle(s.points[0], r + std::max(half, 0.0));
      if (!s.filled && half > 0) b.circle(s.points[0], r - half, false);
      break;
    }
    case BoardShapeKind::rectangle:
    case BoardShapeKind::polygon: {
      std::vector<DrawPoint> pts = s.points;
      if (s.kind == BoardShapeKind::rectangle)
        pts = {s.points[0], {s.points[1].x, s.points[0].y}, s.points[1], {s.points[0].x, s.points[1].y}};
      if (s.filled) b.polygon(pts);
      stadiums(pts, true);
      break;
    }
    case BoardShapeKind::curve: stadiums(flatten_curve(s.points), false); break;
  }
}

struct Extent {
  bool any = false;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  void add(DrawPoint p, double margin = 0) {
    // Non-finite points are dropped, since one of them would spoil the minimum and maximum for the
    // whole board.
    if (!finite(p) || !std::isfinite(margin)) return;
    margin = std::max(margin, 0.0);
    // The first point sets the box. Merging it with the initial zeros would pull the origin into
    // the view.
    if (!any) {
      min_x = p.x - margin, max_x = p.x + margin, min_y = p.y - margin, max_y = p.y + margin;
      any = true;
      return;
    }
    min_x = std::min(min_x, p.x - margin), max_x = std::max(max_x, p.x + margin);
    min_y = std::min(min_y, p.y - margin), max_y = std::max(max_y, p.y + margin);
  }
};

// An arc's curve can reach well beyond its three points (past a half turn).
void add_arc(Extent& e, DrawPoint a, DrawPoint m, DrawPoint b, double half) {
  for (const auto& p : arc_to_polyline(a, m, b, 4)) e.add(p, half);
}

void add_shape(Extent& e, const BoardShape& s) {
  const double half = s.width / 2;
  switch (s.kind) {
    case BoardShapeKind::arc: add_arc(e, s.points[0], s.points[1], s.points[2], half); break;
    case BoardShapeKind::circle: {
      const double r = std::hypot(s.points[1].x - s.points[0].x, s.points[1].y - s.points[0].y);
      e.add(s.points[0], r + half);
      break;
    }
    default:
      // A curve is measured by its control points. A Bezier stays within their hull, so the box
      // may be too large but does not cut the curve off.
      for (const auto& p : s.points) e.add(p, half);
  }
}

class BoardDrawer {
 public:
  BoardDrawer(const BoardModel& board, DrawingSink& sink, TextMeasurer& measurer)
      : board_(board), sink_(sink), measurer_(measurer) {
    // An item on several layers is listed under each of them. The index holds pointers into
    // `board.items`, so the board must outlive the drawer and its items must not move meanwhile.
    for (const auto& item : board.items)
      for (auto layer : board_item_layers(item)) by_layer_[std::string(layer)].push_back(&item);
  }

  std::optional<KicadDrawingResult> draw() {
    const auto view = view_box();
    if (!view) return std::nullopt;
    // Used for strokes whose width is 0: a view 110 units wide gives 0.11.
    default_width_ = 0.001 * std::max(view->width, view->height);
    const std::uint64_t start = sink_.used_budget();

    // Later calls cover earlier ones, so the copper stack is walked in reverse to leave its first
    // layer on top. Holes come after all copper in order to cover it, and the board edge is drawn
    // last.
    draw_layer("B.SilkS");
    for (auto it = board_.copper_stack.rbegin(); it != board_.copper_stack.rend(); ++it) draw_layer(*it);
    if (!sink_.overflowed()) draw_vias();
    if (!sink_.overflowed()) draw_holes();
    draw_layer("F.SilkS");
    draw_layer("Edge.Cuts");

    // The result counts as empty unless more budget was used than the extra units that draw_pad
    // charged by itself. Comparing with `start` leaves out what the sink had used before this
    // drawing.
    if (sink_.overflowed() || sink_.used_budget() - start <= extra_units_) return std::nullopt;
    return KicadDrawingResult{*view, board_.skipped};
  }

 private:
  bool drawn_layer(std::string_view layer) const {
    if (layer == "B.SilkS" || layer == "F.SilkS" || layer == "Edge.Cuts") return true;
    return std::find(board_.copper_stack.begin(), board_.copper_stack.end(), layer) != board_.copper_stack.end();
  }

  std::optional<ViewBox> view_box() {
    // The board outline alone decides the view if it has any shape, so items far outside it do not
    // shrink the board. Without one, the items on drawn layers decide.
    Extent e;
    for (const auto& item : board_.items)
      if (item.layer == "Edge.Cuts")
        if (const auto* s = std::get_if<BoardShape>(&item.value)) add_shape(e, *s);
    if (!e.any)
      for (const auto& item : board_.items) {
        bool drawn = false;
        for (auto l : board_item_layers(item)) drawn = drawn || drawn_layer(l);
        if (drawn) add_item(e, item);
      }
    if (!e.any) return std::nullopt;
    const double w = e.max_x - e.min_x, h = e.max_y - e.min_y;
    // Five percent of the longer side, but at least 1: a 100 x 50 board gets 5 on each side and a
    // 110 x 60 view, a 10 x 10 board gets 1. The minimum also keeps the view from having no size.
    const double margin = std::max(0.05 * std::max(w, h), 1.0);
    return ViewBox{e.min_x - margin, e.min_y - margin, w + 2 * margin, h + 2 * margin};
  }

  void add_item(Extent& e, const BoardItem& item) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BoardSegment>) {
            e.add(v.start, v.width / 2), e.add(v.end, v.width / 2);
          } else if constexpr (std::is_same_v<T, BoardArc>) {
            add_arc(e, v.start, v.middle, v.end, v.width / 2);
          } else if constexpr (std::is_same_v<T, BoardVia>) {
            // A drill wider than the via's ring still has to fit in the view.
            e.add(v.position, std::max(v.size, v.drill.value_or(0)) / 2);
          } else if constexpr (std::is_same_v<T, BoardPad>) {
            // A trapezoid pad grows by half of its delta at each end, as in pad_outline, so the
            // box is widened by the same amount before it is turned.
            const double a = v.width / 2 + std::fabs(v.delta_y) / 2, b = v.height / 2 + std::fabs(v.delta_x) / 2;
            for (DrawPoint c : {DrawPoint{-a, -b}, DrawPoint{a, -b}, DrawPoint{a, b}, DrawPoint{-a, b}}) {
              const DrawPoint r = rotate_point(c, v.angle);
              e.add({v.position.x + r.x, v.position.y + r.y});
            }
          } else if constexpr (std::is_same_v<T, BoardShape>) {
            add_shape(e, v);
          } else if constexpr (std::is_same_v<T, BoardZone>) {
            for (const auto& p : v.polygon) e.add(p);
          } else if constexpr (std::is_same_v<T, BoardText>) {
            for (const auto& p : text_box_corners(v, measurer_, 0)) e.add(p);
          }
        },
        item.value);
  }

  // Zero asks for the default width. Negative and NaN widths give -1, which the callers test for
  // and do not draw.
  double stroke_width(double w) const { return w > 0 ? w : w == 0 ? default_width_ : -1; }

  void draw_layer(const std::string& layer) {
    if (sink_.overflowed()) return;
    auto it = by_layer_.find(layer);
    const auto colour = layer_color(layer);
    if (it == by_layer_.end() || !colour) return;
    const auto& items = it->second;
    sink_.begin_opacity_group(1);
    bool zones = false;
    for (const BoardItem* item : items)
      if (const auto* z = std::get_if<BoardZone>(&item->value)) zones = zones || !z->teardrop;
    // Zones go first and share one translucent group, so tracks and pads stay readable on top of
    // them. Teardrops are left out here and drawn with the other items at full strength.
    if (zones) {
      sink_.begin_opacity_group(0.6);
      for (const BoardItem* item : items)
        if (const auto* z = std::get_if<BoardZone>(&item->value); z && !z->teardrop) draw_zone(*z, *colour);
      sink_.end_opacity_group();
    }
    for (const BoardItem* item : items) {
      if (sink_.overflowed()) break;
      draw_item(*item, *colour);
    }
    sink_.end_opacity_group();
  }

  void draw_zone(const BoardZone& z, const DrawColor& colour) {
    if (z.polygon.empty()) return;
    // A fill whose edges cross everywhere is refused as too complex before
    // its path is written: rasterising it is quadratic in its points.
    if (polyline_budget_cost(z.polygon, true, true) == UINT64_MAX) {
      sink_.check_budget(UINT64_MAX);
      return;
    }
    std::string d;
    for (std::size_t i = 0; i < z.polygon.size(); ++i)
      d += (i ? "L" : "M") + format_svg_number(z.polygon[i].x) + " " + format_svg_number(z.polygon[i].y);
    d += "Z";
    sink_.path(d, std::nullopt, colour, false);
  }

  void draw_item(const BoardItem& item, const DrawColor& colour) {
    // Vias have no branch here: they are drawn once by draw_vias, not on each layer they touch.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BoardSegment>) {
            const double w = stroke_width(v.width);
            if (w > 0) sink_.line(v.start.x, v.start.y, v.end.x, v.end.y, w, colour);
          } else if constexpr (std::is_same_v<T, BoardArc>) {
            const double w = stroke_width(v.width);
            if (w > 0) sink_.path(arc_svg_path(v.start, v.middle, v.end), Stroke{w, colour}, std::nullopt, false);
          } else if constexpr (std::is_same_v<T, BoardZone>) {
            if (v.teardrop) draw_zone(v, colour);
          } else if constexpr (std::is_same_v<T, BoardShape>) {
            draw_shape(v, colour);
          } else if constexpr (std::is_same_v<T, BoardText>) {
            draw_text(v, colour);
          } else if constexpr (std::is_same_v<T, BoardPad>) {
            draw_pad(v, colour);
          }
        },
        item.value);
  }

  void draw_shape(const BoardShape& s, const DrawColor& colour) {
    // The stroke stays unset for a filled shape of width 0 and for negative widths. An unfilled
    // shape of width 0 gets the default width, as it would otherwise be invisible.
    StrokeStyle stroke;
    if (s.width > 0)
      stroke = Stroke{s.width, colour};
    else if (s.width == 0 && !s.filled)
      stroke = Stroke{default_width_, colour};
    const FillStyle fill = s.filled ? FillStyle(colour) : std::nullopt;
    const auto& p = s.points;
    const auto f = format_svg_number;
    switch (s.kind) {
      case BoardShapeKind::line:
        if (stroke) sink_.line(p[0].x, p[0].y, p[1].x, p[1].y, stroke->width, colour);
        break;
      case BoardShapeKind::arc: sink_.path(arc_svg_path(p[0], p[1], p[2]), stroke, std::nullopt, false); break;
      case BoardShapeKind::circle: sink_.circle(p[0].x, p[0].y, std::hypot(p[1].x - p[0].x, p[1].y - p[0].y), stroke, fill); break;
      case BoardShapeKind::rectangle:
        sink_.polyline({p[0], {p[1].x, p[0].y}, p[1], {p[0].x, p[1].y}}, true, stroke, fill);
        break;
      case BoardShapeKind::polygon: sink_.polyline(p, true, stroke, fill); break;
      case BoardShapeKind::curve:
        sink_.path("M" + f(p[0].x) + " " + f(p[0].y) + " C" + f(p[1].x) + " " + f(p[1].y) + " " + f(p[2].x) + " " +
                       f(p[2].y) + " " + f(p[3].x) + " " + f(p[3].y),
                   stroke, std::nullopt, false);
        break;
    }
  }

  void draw_text(const BoardText& t, const DrawColor& colour) {
    const auto first = t.text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;
    const auto& e = t.effects;
    TextStyle style;
    style.size = e.height;
    style.width = e.width;
    style.angle = t.angle;
    style.bold = e.bold, style.italic = e.italic, style.mirrored = e.mirrored;
    style.h_justify = e.h_justify, style.v_justify = e.v_justify;
    style.color = colour;
    // Knockout text is a box in the layer's colour with the letters in the board's background
    // colour. With height 1.8 and thickness 0.3 the margin is max(0.15, 0.2) = 0.2.
    if (t.knockout && e.height > 0) {
      const double margin = std::max(e.thickness * 0.5, e.height / 9);
      const auto box = text_box_corners(t, measurer_, margin);
      sink_.polyline({box.begin(), box.end()}, true, std::nullopt, colour);
      style.color = kBoardBackground;
    }
    sink_.text(t.text, style, t.position.x, t.position.y);
  }

  // Cached by the pad's address, because a pad is drawn again on each of its layers. The returned
  // reference stays valid as more pads are added, since a std::map does not move its entries.
  const std::string& outline(const BoardPad& pad, std::size_t& commands) {
    auto [it, inserted] = outlines_.try_emplace(&pad);
    if (inserted) it->second.first = pad_outline(pad, it->second.second);
    commands = std::max<std::size_t>(it->second.second, 1);
    return it->second.first;
  }

  void draw_pad(const BoardPad& pad, const DrawColor& colour) {
    std::size_t commands = 0;
    const std::string& d = outline(pad, commands);
    if (d.empty()) return;
    if (pad.shape != PadShape::custom) {
      sink_.path(d, std::nullopt, colour, false);
      return;
    }
    // A custom pad can hold many primitives, so its command count is checked against the budget
    // before the path is handed over.
    if (!sink_.check_budget(commands + 8)) return;
    sink_.path(d, std::nullopt, colour, false);
    // Counts the path letters except Z and charges the rest as extra units. A plain rectangle
    // anchor, M L L L Z, has 5 commands and 4 such letters, so one extra unit is taken.
    std::size_t letters = 0;
    for (char c : d)
      if ((c >= 'A' && c <= 'Z' && c != 'Z') || (c >= 'a' && c <= 'z' && c != 'z')) ++letters;
    for (std::size_t i = letters; i < commands; ++i) {
      sink_.take_budget_unit();
      ++extra_units_;
    }
  }

  void draw_vias() {
    sink_.begin_opacity_group(1);
    for (const auto& item : board_.items) {
      const auto* v = std::get_if<BoardVia>(&item.value);
      if (!v) continue;
      for (const auto& layer : board_.copper_stack)
        if (std::find(v->layers.begin(), v->layers.end(), layer) != v->layers.end()) {
          if (auto c = layer_color(layer)) sink_.circle(v->position.x, v->position.y, v->size / 2, std::nullopt, *c);
          break;
        }
    }
    sink_.end_opacity_group();
  }

  void draw_holes() {
    sink_.begin_opacity_group(1);
    for (const auto& item : board_.items)
      if (const auto* v = std::get_if<BoardVia>(&item.value); v && v->drill)
        sink_.circle(v->position.x, v->position.y, *v->drill / 2, Stroke{kRimWidth, kViaHoleRim}, kHoleRim);
    for (const auto& item : board_.items) {
      const auto* p = std::get_if<BoardPad>(&item.value);
      if (!p || !p->hole) continue;
      BoardPathBuilder b(p->position, p->angle);
      // A slot is a stadium along the longer side: for 2 x 1, a = 1 and h = c = 0.5, so it runs
      // from (-0.5,0) to (0.5,0). Equal sides would leave no length, hence the separate circle.
      const double a = p->hole->width / 2, h = p->hole->height / 2, c = std::min(a, h);
      if (a == h)
        b.circle({0, 0}, a);
      else
        b.stadium({-(a - c), -(h - c)}, {a - c, h - c}, c);
      const std::string d = std::move(b).take();
      // A non-plated hole gets its own fill and no rim; other pad holes show the board background
      // inside a thin rim.
      if (p->type == PadType::np_thru_hole)
        sink_.path(d, std::nullopt, kNonPlatedHole, false);
      else
        sink_.path(d, Stroke{kRimWidth, kHoleRim}, kBoardBackground, false);
    }
    sink_.end_opacity_group();
  }

  const BoardModel& board_;
  DrawingSink& sink_;
  TextMeasurer& measurer_;
  // Keyed by layer name; each list keeps the order of the board's items, which is also the drawing
  // order within a layer.
  std::map<std::string, std::vector<const BoardItem*>, std::less<>> by_layer_;
  std::map<const BoardPad*, std::pair<std::string, std::size_t>> outlines_;
  double default_width_ = 0;
  std::uint64_t extra_units_ = 0;
};

}  // namespace

std::optional<DrawColor> layer_color(std::string_view layer) {
  if (layer == "F.Cu") return rgb(0xC83434);
  if (layer == "B.Cu") return rgb(0x4D7FC4);
  if (layer == "F.SilkS") return rgb(0xF2EDA1);
  if (layer == "B.SilkS") return rgb(0xE8B2A7);
  if (layer == "Edge.Cuts") return rgb(0xD0D2CD);
  static constexpr std::uint32_t first[] = {0x7FC87F, 0xCE7D2C, 0x4FCBCB, 0xDB628B, 0xA7A5C6, 0x28CCD9,
                                            0xE8B2A7, 0xF2EDA1, 0x8DCB81, 0xED7C33, 0x5BC3EB, 0xF76F8E};
  static constexpr std::uint32_t cycle[] = {0xA7A5C6, 0x28CCD9, 0xE8B2A7, 0xF2EDA1, 0xED7C33, 0x5BC3EB, 0xF76F8E};
  // Accepts inner copper names only. The shortest, "In1.Cu", has 6 characters, and the loop below
  // reads the size - 5 characters after "In", here the single digit.
  if (!layer.starts_with("In") || !layer.ends_with(".Cu") || layer.size() < 6) return std::nullopt;
  int n = 0;
  for (char c : layer.substr(2, layer.size() - 5)) {
    // Testing `n > 100` before the next digit is added keeps `n` at 1009 or less, so a long run of
    // digits cannot overflow it.
    if (c < '0' || c > '9' || n > 100) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (layer[2] == '0' || n < 1 || n > 30) return std::nullopt;
  // The first 12 inner layers have colours of their own, later ones repeat the shorter table: In13
  // and In20 both take its first entry.
  return n <= 12 ? rgb(first[n - 1]) : rgb(cycle[(n - 13) % 7]);
}

// Returns an empty string if the pad has no positive size and no primitive adds an outline;
// draw_pad then draws nothing.
std::string pad_outline(const BoardPad& pad, std::size_t& commands) {
  BoardPathBuilder b(pad.position, pad.angle);
  const double a = pad.width / 2, h = pad.height / 2;
  switch (pad.shape) {
    case PadShape::circle: b.circle({0, 0}, a); break;
    case PadShape::rect:
      if (a > 0 && h > 0) b.polygon({{-a, -h}, {a, -h}, {a, h}, {-a, h}});
      break;
    case PadShape::oval: {
      const double c = std::min(a, h);
      b.stadium({-(a - c), -(h - c)}, {a - c, h - c}, c);
      break;
    }
    case PadShape::trapezoid: {
      const double p = pad.delta_x / 2, q = pad.delta_y / 2;
      // `delta_y` widens one horizontal edge and narrows the other. For a 2 x 1 pad with delta_y =
      // 0.4 and delta_x = 0, q is 0.2: the edge at y = 0.5 runs from -1.2 to 1.2, the one at y =
      // -0.5 from -0.8 to 0.8.
      if (a > 0 && h > 0) b.polygon({{-a - q, h + p}, {a + q, h - p}, {a - q, p - h}, {q - a, -h - p}});
      break;
    }
    case PadShape::roundrect:
      if (a > 0 && h > 0) rounded_rect(b, pad, a, h);
      break;
    case PadShape::custom:
      if (pad.rect_anchor) {
        if (a > 0 && h > 0) b.polygon({{-a, -h}, {a, -h}, {a, h}, {-a, h}});
      } else {
        b.circle({0, 0}, a);
      }
      // Primitives are added to the anchor's path in the same pad-local coordinates, so they turn
      // and move with the pad.
      for (const auto& s : pad.primitives) custom_primitive(b, s);
      break;
  }
  commands = b.commands();
  return std::move(b).take();
}

std::array<DrawPoint, 4> text_box_corners(const BoardText& t, TextMeasurer& measurer, double margin) {
  const auto& e = t.effects;
  std::size_t lines = 1;
  for (char c : t.text) lines += c == '\n';
  const double w = measurer.measure(t.text, e.bold, e.italic, e.width) * (e.height > 0 ? 1 : 0);
  // One line takes the text height, and each further line adds 1.62 heights: two lines of height 1
  // make 2.62.
  const double h = e.height * (1 + (static_cast<double>(lines) - 1) * 1.62);
  // The box is laid out around the text's anchor at (0,0): 0 starts at it, 1 centres on it, other
  // values end at it.
  double x0 = e.h_justify == 0 ? 0 : e.h_justify == 1 ? -w / 2 : -w;
  double x1 = x0 + w;
  // Mirroring flips the box across the anchor, so 0 to 5 becomes -5 to 0. Negating and swapping
  // together keeps x0 as the smaller side, which the margins below rely on.
  if (e.mirrored) std::tie(x0, x1) = std::pair(-x1, -x0);
  const double y0 = e.v_justify == 0 ? 0 : e.v_justify == 1 ? -h / 2 : -h;
  const double y1 = y0 + h;
  std::array<DrawPoint, 4> out = {DrawPoint{x0 - margin, y0 - margin}, DrawPoint{x1 + margin, y0 - margin},
                                  DrawPoint{x1 + margin, y1 + margin}, DrawPoint{x0 - margin, y1 + margin}};
  for (auto& p : out) {
    const DrawPoint r = rotate_point(p, t.angle);
    p = {r.x + t.position.x, r.y + t.position.y};
  }
  return out;
}

std::optional<KicadDrawingResult> draw_board(const BoardModel& board, DrawingSink& sink, TextMeasurer& measurer) {
  // A new drawer for each call starts with an empty outline cache and a zero count of extra units.
  return BoardDrawer(board, sink, measurer).draw();
}

std::optional<KicadDrawingResult> draw_kicad_document(const SexprNode& root, DrawingSink& sink,
                                                      TextMeasurer& measurer) {
  // The version is checked before the board is read, so a refused version costs no parsing of
  // items.
  if (check_board_version(root)) return std::nullopt;
  auto board = read_kicad_board(root);
  if (!board) return std::nullopt;
  return draw_board(*board, sink, measurer);
}

}  // namespace tw2::file_metadata::kicad
