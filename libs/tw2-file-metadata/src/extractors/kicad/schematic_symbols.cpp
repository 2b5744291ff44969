// Placed library symbols of a KiCad schematic: resolution through the
// schematic's own library copy, unit selection, the placement matrix, pins
// and fields.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "schematic_context.hpp"
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

namespace tw2::file_metadata::kicad {

namespace {

constexpr DrawColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {1, r, g, b}; }
constexpr DrawColor kBodyOutline = rgb(0x84, 0x00, 0x00);
constexpr DrawColor kBodyBackground = rgb(0xFF, 0xFF, 0xC2);
constexpr DrawColor kPinColor = rgb(0x84, 0x00, 0x00);
constexpr DrawColor kPinNameColor = rgb(0x00, 0x64, 0x64);
constexpr DrawColor kPinNumberColor = rgb(0xA9, 0x00, 0x00);
constexpr DrawColor kReferenceColor = rgb(0x00, 0x64, 0x64);
constexpr DrawColor kFieldColor = rgb(0x84, 0x00, 0x84);
constexpr DrawColor kDnpMark{0.85, 0xDC, 0x09, 0x0D};
constexpr double kPinWidth = 0.1524;
// Counts the symbol itself, so at most eight "extends" steps are followed. This also ends a chain
// that loops back on itself.
constexpr std::size_t kMaxExtendsChain = 9;
// Stands for a cost beyond any limit; sums in precheck saturate at it instead of wrapping.
constexpr std::uint64_t kTooLarge = std::numeric_limits<std::uint64_t>::max();

// Layer numbers passed to the sink's select_layer; the worksheet uses 0. Body texts, pin names and
// pin numbers share the outlines layer with the body strokes.
enum Layer : std::size_t { fills = 1, pins = 2, outlines = 5, fields = 9, dnp_marks = 10 };

long long round_half_away(double v) {
  // The cast to long long is undefined for NaN, infinity and values out of range, so those become
  // 0 first. Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
  return static_cast<long long>(std::round(v));
}

// Saturates: an over-long number is still a number, just one no instance's
// unit (at most 1e15 after rounding) can equal.
std::optional<long long> signed_integer(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  constexpr long long kCap = std::numeric_limits<long long>::max();
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const int digit = t[i] - '0';
    // The test comes before the multiplication because signed overflow is undefined. Once v
    // reaches the cap it stays there, and the negated cap still fits a long long.
    v = v > (kCap - digit) / 10 ? kCap : v * 10 + digit;
  }
  return t[0] == '-' ? -v : v;
}

// "Name_U_B" splits into unit U and body style B.
std::optional<std::pair<long long, long long>> unit_suffix(std::string_view name) {
  // "LM324_2_1" gives unit 2, style 1, while "Part_A_1" gives nothing because "A" is not a number.
  // Excluding last == 0 keeps last - 1 from wrapping around.
  const auto last = name.rfind('_');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto prev = name.rfind('_', last - 1);
  if (prev == std::string_view::npos) return std::nullopt;
  auto u = signed_integer(name.substr(prev + 1, last - prev - 1));
  auto b = signed_integer(name.substr(last + 1));
  if (!u || !b) return std::nullopt;
  return std::pair(*u, *b);
}

// Counts the node itself plus its descendants. An explicit stack replaces recursion, so deeply
// nested input cannot exhaust the call stack.
std::uint64_t subtree_nodes(const SexprNode& n) {
  std::uint64_t count = 1;
  std::vector<const SexprNode*> stack{&n};
  while (!stack.empty()) {
    const SexprNode* top = stack.back();
    stack.pop_back();
    for (const auto& c : top->children) {
      ++count;
      if (!c.children.empty()) stack.push_back(&c);
    }
  }
  return count;
}

// Needs at least four points, which graphic checks beforehand; points past the fourth are ignored.
std::string bezier_path(const std::vector<DrawPoint>& p) {
  const auto f = format_svg_number;
  return "M" + f(p[0].x) + " " + f(p[0].y) + " C" + f(p[1].x) + " " + f(p[1].y) + " " + f(p[2].x) + " " + f(p[2].y) +
         " " + f(p[3].x) + " " + f(p[3].y);
}

// Turns one unit's library items into sink calls under a given placement. precheck runs it against
// a counting writer and draw_placed_symbols against the real sink, so measuring and drawing follow
// the same code. As items are drawn, the placement's bounds grow, which is why it is passed by
// non-const reference.
class SymbolDrawer {
 public:
  SymbolDrawer(SchematicContext& ctx, DrawingSink& sink, SkippedKinds& not_drawn)
      : ctx_(ctx), sink_(sink), not_drawn_(not_drawn) {}

  // Graphics and pins of one unit; false when the budget refused.
  bool items(SymbolPlacement& pl, const UnitGraphics& unit, const ResolvedLibSymbol& sym) {
    for (const SexprNode* part : unit.parts)
      for (std::size_t i = 1; i < part->children.size(); ++i) {
        const SexprNode& c = part->children[i];
        if (c.kind != SexprNode::Kind::list || c.children.empty()) continue;
        // Cost is one per eight nodes, rounded up: 17 nodes cost (17 + 7) / 8 = 3. A nested symbol
        // is skipped below, so it costs 1 without being walked. The charge comes before the
        // private test, so private items count too.
        const std::uint64_t cost = head_is(c, "symbol") ? 1 : (subtree_nodes(c) + 7) / 8;
        if (!sink_.take_budget(cost)) return false;
        if (read_kicad_flag(c, "private") == 1) continue;
        const std::string_view head = c.children.front().text;
        bool ok = true;
        if (head == "rectangle" || head == "polyline" || head == "circle" || head == "arc" || head == "bezier")
          ok = graphic(pl, head, c);
        else if (head == "text")
          ok = text(pl, c);
        else if (head == "text_box")
          ok = text_box(pl, c);
        else if (head == "pin")
          ok = pin(pl, c, sym);
        else
          continue;
        // False means the item lacked data needed to draw it. Hidden items return true and are not
        // tallied, and unknown kinds leave through the continue above.
        if (!ok) note_skipped_kind(not_drawn_, head);
      }
    return true;
  }

  void field(SymbolPlacement& pl, std::size_t layer, std::string_view text, const KicadTextEffects& e,
             const DrawColor& fallback, double x, double y, double angle) {
    // Finds the centre of the text block and draws it centred there, since a mirrored or turned
    // symbol would otherwise need its justification swapped. x and y are already sheet
    // coordinates; the placement matrix only turns the offset from that anchor to the centre.
    std::size_t lines = 1;
    for (char ch : text) lines += ch == '\n';
    const double s = e.height;
    const double w = ctx_.measure(text, e);
    // Line pitch is 1.62 times the text height: three lines at height 1.27 give (2 * 1.62 + 1) *
    // 1.27 = 5.3848.
    const double h = ((static_cast<double>(lines) - 1) * 1.62 + 1) * s;
    // Justify 0 puts the anchor on the left edge, so the centre lies half a width to the right; 2
    // is the reverse and 1 needs no shift.
    const double ox = e.h_justify == 0 ? w / 2 : e.h_justify == 2 ? -w / 2 : 0;
    const double oy = e.v_justify == 0 ? h / 2 : e.v_justify == 2 ? -h / 2 : 0;
    const DrawPoint l = rotate_point({ox, oy}, angle);
    // The matrix expects y pointing up, as in the library, while this offset has y pointing down;
    // hence the minus signs on b and d.
    const DrawPoint centre{x + pl.a * l.x - pl.b * l.y, y + pl.c * l.x - pl.d * l.y};
    const double t = angle * std::numbers::pi / 180;
    const double dx = std::cos(t), dy = -std::sin(t);
    // The reading direction goes through the same matrix, and the result is snapped to 0 or 90 so
    // text is not drawn upside down or mirrored. Text at 90 degrees in a symbol turned by 90 comes
    // out horizontal.
    const double my = pl.c * dx - pl.d * dy, mx = pl.a * dx - pl.b * dy;
    TextStyle style;
    style.size = e.height, style.width = e.width;
    style.bold = e.bold, style.italic = e.italic;
    style.angle = std::fabs(my) > std::fabs(mx) ? 90 : 0;
    style.h_justify = 1, style.v_justify = 1;
    style.color = colour(pl, e.color.value_or(fallback));
    sink_.select_layer(layer);
    sink_.text(text, style, centre.x, centre.y);
  }

  static DrawColor colour(const SymbolPlacement& pl, const DrawColor& c) { return pl.dnp ? dim_for_dnp(c) : c; }

 private:
  // Calls draw up to twice, first with a fill and no stroke, then with a stroke and no fill,
  // because the two can belong to different layers. An "outline" fill takes the stroke colour and
  // goes on the outlines layer; the other fills go on the fills layer.
  void outline_and_fill(SymbolPlacement& pl, const SexprNode& n, auto&& draw) {
    const KicadStroke s = read_kicad_stroke(n);
    const KicadFill f = read_kicad_fill(n);
    const DrawColor stroke_colour = s.color.value_or(kBodyOutline);
    std::optional<std::pair<std::size_t, DrawColor>> fill;
    if (f.kind == KicadFill::Kind::background) fill = std::pair(fills, kBodyBackground);
    if (f.kind == KicadFill::Kind::color) fill = std::pair(fills, f.color);
    if (f.kind == KicadFill::Kind::outline) fill = std::pair(outlines, stroke_colour);
    if (fill) {
      sink_.select_layer(fill->first);
      draw(StrokeStyle{}, FillStyle(colour(pl, fill->second)));
    }
    // A negative width means no outline, and zero means the default width.
    if (s.width >= 0) {
      const double width = s.width > 0 ? s.width : kPinWidth;
      sink_.select_layer(outlines);
      sink_.set_dash(static_cast<std::uint8_t>(s.style), width);
      draw(StrokeStyle(Stroke{width, colour(pl, stroke_colour)}), FillStyle{});
      // The dash setting stays on the sink, so it is cleared before later shapes are drawn.
      sink_.clear_dash();
    }
  }

  // Also widens the placement's bounds, which later set the size of the do-not-populate cross.
  DrawPoint mapped(SymbolPlacement& pl, DrawPoint p) {
    const DrawPoint m = pl.map(p);
    pl.include(m);
    return m;
  }

  bool graphic(SymbolPlacement& pl, std::string_view head, const SexprNode& n) {
    if (head == "rectangle") {
      auto s = read_kicad_point(n, "start"), e = read_kicad_point(n, "end");
      if (!s || !e) return false;
      std::vector<DrawPoint> pts = {mapped(pl, *s), mapped(pl, {e->x, s->y}), mapped(pl, *e), mapped(pl, {s->x, e->y})};
      outline_and_fill(pl, n, [&](const StrokeStyle& st, const FillStyle& f) { sink_.polyline(pts, true, st, f); });
    } else if (head == "polyline") {
      auto pts = read_kicad_pts(n);
      if (pts.size() < 2) return false;
      for (auto& p : pts) p = mapped(pl, p);
      // A filled polyline is closed so that its outline follows the filled area; an unfilled one
      // stays open.
      const bool closed = read_kicad_fill(n).kind != KicadFill::Kind::none;
      outline_and_fill(pl, n, [&](const StrokeStyle& st, const FillStyle& f) { sink_.polyline(pts, closed, st, f); });
    } else if (head == "circle") {
      auto c = read_kicad_point(n, "center");
      const auto radius = child_number(n, "radius", 0);
      if (!c || !radius || !(*radius > 0)) return false;
      const DrawPoint m = mapped(pl, *c);
      // The radius needs no mapping because placements only turn by quarter turns and mirror.
      pl.include({m.x - *radius, m.y - *radius}), pl.include({m.x + *radius, m.y + *radius});
      outline_and_fill(pl, n, [&](const StrokeStyle& st, const FillStyle& f) { sink_.circle(m.x, m.y, *radius, st, f); });
    } else if (head == "arc") {
      auto s = read_kicad_point(n, "start"), m = read_kicad_point(n, "mid"), e = read_kicad_point(n, "end");
      if (!s || !e) return false;
      // Arcs without a midpoint may describe themselves by centre, radius and angles instead.
      if (!m) {
        m = legacy_arc_middle(n, *s, *e);
        if (!m) return false;
      }
      const DrawPoint a = pl.map(*s), b = pl.map(*m), c = pl.map(*e);
      // An arc can bulge past its end points, so points along it are included in the bounds.
      for (const auto& p : arc_to_polyline(a, b, c, 4)) pl.include(p);
      pl.include(a), pl.include(c);
      const std::string d = arc_svg_path(a, b, c);
      outline_and_fill(pl, n, [&](const StrokeStyle& st, const FillStyle& f) { sink_.path(d, st, f, false); });
    } else {
      // Reached for "bezier", the remaining kind items passes in. The bounds take in the control
      // points, so they can be larger than the curve itself.
      auto pts = read_kicad_pts(n);
      if (pts.size() < 4) return false;
      for (auto& p : pts) p = mapped(pl, p);
      const std::string d = bezier_path(pts);
      outline_and_fill(pl, n, [&](const StrokeStyle& st, const FillStyle& f) { sink_.path(d, st, f, false); });
    }
    return true;
  }

  // Works out a point halfway along the arc from its centre. The radius falls back to the distance
  // from centre to start, and angles given in the file replace those computed from the end points.
  static std::optional<DrawPoint> legacy_arc_middle(const SexprNode& n, DrawPoint s, DrawPoint e) {
    const SexprNode* radius = find_child(n, "radius");
    if (!radius) return std::nullopt;
    auto c = read_kicad_point(*radius, "at");
    if (!c) return std::nullopt;
    double r = 0;
    if (const SexprNode* len = find_child(*radius, "length"))
      if (auto v = nth_number(*len, 0); v && *v > 0) r = *v;
    if (r == 0) r = std::hypot(s.x - c->x, s.y - c->y);
    if (!std::isfinite(r) || !(r > 0)) return std::nullopt;
    const double deg = 180 / std::numbers::pi;
    double a0 = std::atan2(s.y - c->y, s.x - c->x) * deg, a1 = std::atan2(e.y - c->y, e.x - c->x) * deg;
    if (const SexprNode* angles = find_child(*radius, "angles")) {
      auto x = nth_number(*angles, 0), y = nth_number(*angles, 1);
      if (x && y) a0 = *x, a1 = *y;
    }
    double sweep = std::fmod(a1 - a0, 360.0);
    if (sweep < 0) sweep += 360;
    // Takes the shorter way round. From 350 to 10 degrees the sweep is 20 and the middle is at
    // 360; from 0 to 270 the sweep exceeds 180, so the middle is at -45. Dividing by deg converts
    // to radians.
    const double m = (sweep <= 180 ? a0 + sweep / 2 : a0 - (360 - sweep) / 2) / deg;
    return DrawPoint{c->x + r * std::cos(m), c->y + r * std::sin(m)};
  }

  static std::optional<std::string_view> text_after_private(const SexprNode& n) {
    auto first = nth_text(n, 0);
    // A leading private marker shifts the actual text to the second argument.
    if (first == "private" && n.children.size() > 1 && n.children[1].kind == SexprNode::Kind::atom) return nth_text(n, 1);
    return first;
  }

  // Line feeds only: a carriage return before them still ends a line of its own.
  static std::string plain_trimmed(std::string_view raw) {
    std::string t = kicad_plain_text(raw);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  bool text(SymbolPlacement& pl, const SexprNode& n) {
    auto raw = text_after_private(n);
    const auto at = read_kicad_point(n, "at");
    if (!raw || !at) return false;
    const KicadTextEffects e = read_kicad_effects(n);
    if (e.hidden) return true;
    const DrawPoint p = mapped(pl, *at);
    // The angle of a plain text is divided by 10, so 900 means 90 degrees; text_box uses its angle
    // undivided.
    field(pl, outlines, plain_trimmed(*raw), e, kBodyOutline, p.x, p.y, child_number(n, "at", 2).value_or(0) / 10);
    return true;
  }

  bool text_box(SymbolPlacement& pl, const SexprNode& n) {
    auto raw = text_after_private(n);
    const auto at = read_kicad_point(n, "at");
    const auto size = read_kicad_point(n, "size");
    if (!raw || !at || !size) return false;
    const double w = size->x, h = size->y;
    const double* x = &at->x;
    const double* y = &at->y;
    std::vector<DrawPoint> pts = {mapped(pl, {*x, *y}), mapped(pl, {*x + w, *y}), mapped(pl, {*x + w, *y + h}),
                                  mapped(pl, {*x, *y + h})};
    outline_and_fill(pl, n, [&](const StrokeStyle& st, const FillStyle& f) { sink_.polyline(pts, true, st, f); });
    const KicadTextEffects e = read_kicad_effects(n);
    if (e.hidden) return true;
    double m[4];
    // Margins are in the order left, top, right, bottom. Those not given default to 0.75 of the
    // text height, which is 0.9525 at height 1.27.
    std::fill(std::begin(m), std::end(m), 0.75 * e.height);
    if (const SexprNode* margins = find_child(n, "margins"))
      for (std::size_t i = 0; i < 4; ++i)
        if (auto v = nth_number(*margins, i)) m[i] = *v;
    // The min and max calls allow for a negative width or height. y is negated so that top is the
    // smaller value, and negated back when the anchor is mapped.
    const double left = std::min(*x, *x + w) + m[0], right = std::max(*x, *x + w) - m[2];
    const double top = std::min(-*y, -(*y + h)) + m[1], bottom = std::max(-*y, -(*y + h)) - m[3];
    const int r = quarter_turns(child_number(n, "at", 2).value_or(0));
    auto pick = [](int j, double a, double b) { return j == 0 ? a : j == 2 ? b : (a + b) / 2; };
    double ax, ay, angle;
    if (r % 2 == 0) {
      ax = pick(e.h_justify, left, right), ay = pick(e.v_justify, top, bottom), angle = 0;
    } else {
      // Vertical text reads upward, so its horizontal justification runs from bottom to top and
      // its vertical justification from left to right.
      ax = pick(e.v_justify, left, right), ay = pick(e.h_justify, bottom, top), angle = 90;
    }
    const DrawPoint p = pl.map({ax, -ay});
    field(pl, outlines, plain_trimmed(*raw), e, kBodyOutline, p.x, p.y, angle);
    return true;
  }

  void pin_line(const SymbolPlacement& pl, DrawPoint a, DrawPoint b) {
    // A pin of zero length would otherwise leave a zero-length stroke.
    if (a.x == b.x && a.y == b.y) return;
    sink_.line(a.x, a.y, b.x, b.y, kPinWidth, colour(pl, kPinColor));
  }

  bool pin(SymbolPlacement& pl, const SexprNode& n, const ResolvedLibSymbol& sym) {
    // Returning before any point is mapped keeps hidden pins out of the bounds, and true keeps
    // them out of the skipped tally.
    if (read_kicad_flag(n, "hide") == 1) return true;
    const auto at = read_kicad_point(n, "at");
    if (!at) return false;
    const double* x = &at->x;
    const double* y = &at->y;
    double length = 2.54;
    if (const SexprNode* l = find_child(n, "length"))
      if (auto v = nth_number(*l, 0)) length = *v;
    static constexpr DrawPoint dirs[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    // D points from the connection point T towards the body end B, one unit long. With angle 180
    // and length 2.54, B lies 2.54 to the left of T in library coordinates.
    const DrawPoint D = dirs[quarter_turns(child_number(n, "at", 2).value_or(0))];
    const DrawPoint T = mapped(pl, {*x, *y});
    const DrawPoint B = mapped(pl, {*x + length * D.x, *y + length * D.y});
    // The direction goes through the matrix without the offset. The decorations below are built
    // from it, so they turn and mirror with the symbol.
    const DrawPoint Dm{pl.a * D.x + pl.b * D.y, pl.c * D.x + pl.d * D.y};
    const bool horizontal = std::fabs(Dm.x) > std::fabs(Dm.y);
    sink_.select_layer(pins);
    const auto type = nth_text(n, 0).value_or("");
    const auto style = nth_text(n, 1).value_or("line");
    const DrawColor pc = colour(pl, kPinColor);
    // A wedge with its base across the pin at B and its tip 0.635 inside the body.
    auto clock = [&] {
      sink_.polyline({{B.x - 0.635 * Dm.y, B.y + 0.635 * Dm.x},
                      {B.x + 0.635 * Dm.x, B.y + 0.635 * Dm.y},
                      {B.x + 0.635 * Dm.y, B.y - 0.635 * Dm.x}},
                     false, Stroke{kPinWidth, pc}, std::nullopt);
    };
    // A slanted flag starting 1.27 back from the body. It stays above a horizontal pin and to the
    // left of a vertical one, whichever way the symbol is mirrored.
    auto input_low = [&] {
      if (horizontal)
        sink_.polyline({{B.x - 1.27 * Dm.x, B.y}, {B.x - 1.27 * Dm.x, B.y - 1.27}, {B.x, B.y}}, false,
                       Stroke{kPinWidth, pc}, std::nullopt);
      else
        sink_.polyline({{B.x, B.y - 1.27 * Dm.y}, {B.x - 1.27, B.y - 1.27 * Dm.y}, {B.x, B.y}}, false,
                       Stroke{kPinWidth, pc}, std::nullopt);
    };
    // The circle touches the body at B and reaches 1.27 back along the pin, so the pin line stops
    // there instead of crossing it.
    auto inverted = [&] {
      sink_.circle(B.x - 0.635 * Dm.x, B.y - 0.635 * Dm.y, 0.635, Stroke{kPinWidth, pc}, std::nullopt);
      pin_line(pl, T, {B.x - 1.27 * Dm.x, B.y - 1.27 * Dm.y});
    };
    // The electrical type is tested first, so a no_connect pin ignores its graphic style. Its
    // cross sits on the connection point T.
    if (type == "no_connect") {
      pin_line(pl, T, B);
      pin_line(pl, {T.x - 0.381, T.y - 0.381}, {T.x + 0.381, T.y + 0.381});
      pin_line(pl, {T.x + 0.381, T.y - 0.381}, {T.x - 0.381, T.y + 0.381});
    } else if (style == "inverted") {
      inverted();
    } else if (style == "clock") {
      pin_line(pl, T, B), clock();
    } else if (style == "inverted_clock") {
      inverted(), clock();
    } else if (style == "input_low") {
      pin_line(pl, T, B), input_low();
    } else if (style == "clock_low" || style == "edge_clock_high") {
      pin_line(pl, T, B), clock(), input_low();
    } else if (style == "output_low") {
      pin_line(pl, T, B);
      if (horizontal)
        pin_line(pl, {B.x, B.y - 1.27}, {B.x - 1.27 * Dm.x, B.y});
      else
        pin_line(pl, {B.x - 1.27, B.y}, {B.x, B.y - 1.27 * Dm.y});
    } else if (style == "non_logic") {
      pin_line(pl, T, B);
      // Two diagonals of a cross centred on B. For Dm = (1, 0) they are u = (0.635, -0.635) and v
      // = (0.635, 0.635).
      const DrawPoint u{0.635 * (Dm.x + Dm.y), 0.635 * (Dm.y - Dm.x)}, v{0.635 * (Dm.x - Dm.y), 0.635 * (Dm.x + Dm.y)};
      pin_line(pl, {B.x - u.x, B.y - u.y}, {B.x + u.x, B.y + u.y});
      pin_line(pl, {B.x - v.x, B.y - v.y}, {B.x + v.x, B.y + v.y});
    } else {
      pin_line(pl, T, B);
    }
    // Comes last because drawing the texts switches the sink to the outlines layer, while the
    // strokes above belong on the pins layer.
    pin_texts(pl, n, sym, T, Dm, horizontal, length);
    return true;
  }

  struct PinText {
    std::string text;
    KicadTextEffects effects;
  };

  std::optional<PinText> pin_text(const SymbolPlacement& pl, const SexprNode& n, std::string_view child, bool hidden,
                                  const std::string* alternate) {
    const SexprNode* c = find_child(n, child);
    if (!c || hidden) return std::nullopt;
    auto raw = nth_text(*c, 0);
    if (!raw) return std::nullopt;
    PinText out;
    out.effects.height = 1.27, out.effects.width = 1.27;
    if (find_child(*c, "effects")) out.effects = read_kicad_effects(*c);
    // An alternate function replaces the displayed name. Before kTildeShownVersion a lone "~"
    // stands for an empty text and is not drawn.
    std::string_view value = alternate ? std::string_view(*alternate) : *raw;
    if (out.effects.hidden || value.empty() || (value == "~" && ctx_.version < kTildeShownVersion))
      return std::nullopt;
    (void)pl;
    out.text = kicad_plain_text(value);
    return out;
  }

  void pin_texts(SymbolPlacement& pl, const SexprNode& n, const ResolvedLibSymbol& sym, DrawPoint T, DrawPoint Dm,
                 bool horizontal, double length) {
    // Alternates are looked up by pin number and apply to the name; the number is passed no
    // alternate.
    const std::string* alternate = nullptr;
    if (const SexprNode* num = find_child(n, "number"))
      if (auto v = nth_text(*num, 0))
        if (auto it = pl.alternates.find(std::string(*v)); it != pl.alternates.end()) alternate = &it->second;
    auto name = pin_text(pl, n, "name", sym.pin_names_hidden, alternate);
    auto number = pin_text(pl, n, "number", sym.pin_numbers_hidden, nullptr);
    const DrawPoint M{T.x + Dm.x * length / 2, T.y + Dm.y * length / 2};
    // Points away from the pin line on the sheet: up for a horizontal pin, left for a vertical
    // one.
    const DrawPoint P = horizontal ? DrawPoint{0, -1} : DrawPoint{-1, 0};
    const double angle = horizontal ? 0 : 90;
    auto offset = [](const KicadTextEffects& e) { return e.height > 0 ? e.height / 2 + 0.16764 : 0.24384; };
    auto draw = [&](const PinText& t, const DrawColor& fallback, DrawPoint at, std::uint8_t h, std::uint8_t v) {
      TextStyle style;
      style.size = t.effects.height, style.width = t.effects.width;
      style.bold = t.effects.bold, style.italic = t.effects.italic;
      style.color = colour(pl, t.effects.color.value_or(fallback));
      style.angle = angle, style.h_justify = h, style.v_justify = v;
      sink_.select_layer(outlines);
      sink_.text(t.text, style, at.x, at.y);
    };
    // A positive name offset puts the name inside the body, past the pin's end, and the number
    // beside the line on the P side. Otherwise the name takes that place and the number moves to
    // the opposite side.
    if (sym.pin_name_offset > 0) {
      if (name) {
        const double back = name->effects.thickness > 0 ? name->effects.thickness / 2 : 0.0762;
        // With offset 0.508, length 2.54 and no thickness, the name is anchored 0.508 + 2.54 -
        // 0.0762 = 2.9718 from T.
        const double k = sym.pin_name_offset + length - back;
        // Text reads rightward or upward, so for a pin heading left or down the name must end at
        // the anchor to extend into the body; in the other directions it starts there.
        const std::uint8_t h = Dm.x <= 0 && Dm.y >= 0 ? 2 : 0;
        draw(*name, kPinNameColor, {T.x + Dm.x * k, T.y + Dm.y * k}, h, 1);
      }
      if (number) {
        const double o = offset(number->effects);
        draw(*number, kPinNumberColor, {M.x + o * P.x, M.y + o * P.y}, 1, 2);
      }
    } else {
      if (name) {
        const double o = offset(name->effects);
        draw(*name, kPinNameColor, {M.x + o * P.x, M.y + o * P.y}, 1, 2);
      }
      if (number) {
        const double o = offset(number->effects);
        draw(*number, kPinNumberColor, {M.x - o * P.x, M.y - o * P.y}, 1, 0);
      }
    }
  }

  // All three are borrowed references and have to outlive the drawer.
  SchematicContext& ctx_;
  DrawingSink& sink_;
  SkippedKinds& not_drawn_;
};

const ResolvedLibSymbol& resolve_name(SchematicContext& ctx, const std::string& name) {
  // Results are cached by name, including failed lookups, so the library index must be complete
  // before the first call.
  if (auto it = ctx.resolved.find(name); it != ctx.resolved.end()) return it->second;
  ResolvedLibSymbol out;
  std::vector<const SexprNode*> chain;
  std::string current = name;
  if (auto it = ctx.library.find(current); it != ctx.library.end()) chain.push_back(it->second);
  while (!chain.empty() && chain.size() < kMaxExtendsChain) {
    const auto parent = child_text(*chain.back(), "extends", 0);
    if (!parent) break;
    auto it = ctx.library.find(*parent);
    // A parent may be named without its library. If "Device:R_Small" extends "R" and no "R"
    // exists, "Device:R" is tried.
    if (it == ctx.library.end())
      if (const auto colon = current.find(':'); colon != std::string::npos)
        it = ctx.library.find(current.substr(0, colon) + ":" + std::string(*parent));
    if (it == ctx.library.end()) break;
    chain.push_back(it->second);
    current = it->first;
  }
  if (!chain.empty()) {
    // Graphics come from the last ancestor reached, while the pin name and number settings below
    // come from the nearest symbol in the chain that has them, starting with the symbol itself.
    out.drawing = chain.back();
    for (const SexprNode* s : chain)
      if (const SexprNode* p = find_child(*s, "pin_names")) {
        if (const SexprNode* off = find_child(*p, "offset"))
          if (auto v = nth_number(*off, 0)) out.pin_name_offset = *v;
        out.pin_names_hidden = read_kicad_flag(*p, "hide") == 1;
        break;
      }
    for (const SexprNode* s : chain)
      if (const SexprNode* p = find_child(*s, "pin_numbers")) {
        out.pin_numbers_hidden = read_kicad_flag(*p, "hide") == 1;
        break;
      }
  }
  return ctx.resolved.emplace(name, out).first->second;
}

// The pointers refer to entries in the context's caches; nothing here is owned.
struct Resolution {
  const ResolvedLibSymbol* symbol;
  UnitGraphics* unit;
  long long unit_number, body_style;
};

std::optional<Resolution> resolve_lib_symbol(SchematicContext& ctx, const SexprNode& instance) {
  const SexprNode* id = find_child(instance, "lib_name");
  // lib_name takes precedence over lib_id when it holds a text.
  if (!id || !nth_text(*id, 0)) id = find_child(instance, "lib_id");
  auto name = id ? nth_text(*id, 0) : std::nullopt;
  if (!name) return std::nullopt;
  const ResolvedLibSymbol& sym = resolve_name(ctx, std::string(*name));
  if (!sym.drawing) return std::nullopt;
  auto number = [&](std::string_view child) -> std::optional<long long> {
    const auto v = child_number(instance, child, 0);
    if (!v) return std::nullopt;
    return round_half_away(*v);
  };
  const long long unit = number("unit").value_or(1);
  // body_style is preferred over convert, and both default to 1.
  const long long body = number("body_style").has_value() ? *number("body_style") : number("convert").value_or(1);
  auto key = std::tuple(std::string(*name), unit, body);
  // The parts list is built on the first use of this name, unit and style; later placements share
  // it, along with the cost precheck stores in it.
  auto [it, inserted] = ctx.units.try_emplace(key);
  if (inserted) {
    UnitGraphics& g = it->second;
    for (std::size_t i = 1; i < sym.drawing->children.size(); ++i) {
      const SexprNode& c = sym.drawing->children[i];
      if (!head_is(c, "symbol")) continue;
      auto sub = nth_text(c, 0);
      auto suffix = sub ? unit_suffix(*sub) : std::nullopt;
      // A sub-symbol without a readable suffix cannot be matched to a unit, so it is drawn for any
      // of them.
      if (!suffix) {
        g.parts.push_back(&c);
        continue;
      }
      // Counted before filtering, because the reference needs to know how many units the whole
      // symbol has.
      g.unit_count = std::max(g.unit_count, suffix->first);
      // Zero means shared by every unit or style. For unit 2, style 1, the suffixes _0_1 and _2_1
      // are kept, while _1_1 and _2_2 are dropped.
      if ((suffix->first == 0 || suffix->first == unit) && (suffix->second == 0 || suffix->second == body))
        g.parts.push_back(&c);
    }
  }
  return Resolution{&sym, &it->second, unit, body};
}

SymbolPlacement make_placement(const SexprNode& instance, DrawPoint at, double angle) {
  SymbolPlacement pl;
  pl.x = at.x, pl.y = at.y, pl.angle = angle;
  // Cosine and sine of the four quarter turns, kept exact so that mapped points pick up no
  // rounding from trigonometry.
  static constexpr double cs[] = {1, 0, -1, 0}, sn[] = {0, 1, 0, -1};
  const int r = quarter_turns(angle);
  char mirror = 0;
  if (const SexprNode* m = find_child(instance, "mirror"))
    if (auto v = nth_text(*m, 0); v && !v->empty()) mirror = v->front();
  if (mirror == 'y') {
    pl.a = -cs[r], pl.b = sn[r], pl.c = -sn[r], pl.d = -cs[r];
  } else if (mirror == 'x') {
    pl.a = cs[r], pl.b = -sn[r], pl.c = sn[r], pl.d = cs[r];
  } else {
    // Library y points up and sheet y points down, so the unturned matrix is (1, 0, 0, -1). At 90
    // degrees it is (0, -1, -1, 0), which sends library (2.54, 0) to 2.54 above the origin. The
    // mirror branches above negate one row of this matrix.
    pl.a = cs[r], pl.b = -sn[r], pl.c = -sn[r], pl.d = -cs[r];
  }
  pl.dnp = read_kicad_flag(instance, "dnp") == 1;
  for (std::size_t i = 1; i < instance.children.size(); ++i) {
    const SexprNode& c = instance.children[i];
    if (!head_is(c, "pin")) continue;
    auto number = nth_text(c, 0);
    const auto name = child_text(c, "alternate", 0);
    if (number && name) pl.alternates.emplace(std::string(*number), std::string(*name));
  }
  return pl;
}

std::map<std::string, std::string> legacy_references(const SexprNode& root) {
  std::map<std::string, std::string> out;
  const SexprNode* si = find_child(root, "symbol_instances");
  if (!si) return out;
  for (std::size_t i = 1; i < si->children.size(); ++i) {
    const SexprNode& p = si->children[i];
    if (!head_is(p, "path")) continue;
    auto path = nth_text(p, 0);
    const auto value = child_text(p, "reference", 0);
    if (!path || path->find('/') == std::string_view::npos || !value || value->empty() || value->ends_with('?'))
      continue;
    // The key is the last path segment, so "/a/b" is stored under "b", to be matched with a
    // symbol's uuid. The first usable entry for a key wins.
    out.emplace(std::string(path->substr(path->rfind('/') + 1)), std::string(*value));
  }
  return out;
}

std::optional<std::string> instance_reference(const SexprNode& instance) {
  const SexprNode* instances = find_child(instance, "instances");
  if (!instances) return std::nullopt;
  for (const auto& project : instances->children) {
    if (!head_is(project, "project")) continue;
    for (const auto& path : project.children) {
      if (!head_is(path, "path")) continue;
      const auto v = child_text(path, "reference", 0);
      // Takes the first reference that is filled in; one ending in "?" has not been numbered yet.
      if (v && !v->empty() && !v->ends_with('?')) return std::string(*v);
    }
  }
  return std::nullopt;
}

// Adds up the cost of the placed symbols before any is drawn, so a page over budget gets no
// symbols instead of an arbitrary first part of them. Fields are not part of this sum.
bool precheck(SchematicContext& ctx) {
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < ctx.root.children.size(); ++i) {
    const SexprNode& instance = ctx.root.children[i];
    if (!head_is(instance, "symbol") || !find_child(instance, "at")) continue;
    auto res = resolve_lib_symbol(ctx, instance);
    if (!res) continue;
    // A unit is measured once and its cost reused: a hundred placements of a unit costing 50 add
    // 5000 but need one measuring run.
    if (!res->unit->cost) {
      SvgWriter scratch(1);
      const std::uint64_t remaining = ctx.sink.remaining_budget();
      // The scratch run may use what earlier symbols left over; the comparison keeps the unsigned
      // subtraction from wrapping.
      scratch.budget().set_limit(remaining > total ? remaining - total : 0);
      scratch.budget().count_only = true;
      SymbolPlacement neutral;
      // Measuring draws nothing, so what it cannot draw is not tallied.
      SkippedKinds unused;
      SymbolDrawer drawer(ctx, scratch, unused);
      drawer.items(neutral, *res->unit, *res->symbol);
      // After an overflow the used amount is only a partial count, so the unit is marked as too
      // large instead.
      res->unit->cost = scratch.overflowed() ? kTooLarge : scratch.used_budget();
    }
    total = *res->unit->cost > kTooLarge - total ? kTooLarge : total + *res->unit->cost;
    if (!ctx.sink.check_budget(total)) return false;
  }
  return true;
}

}  // namespace

// Has to run before draw_placed_symbols, or no symbol resolves. The index points into the parsed
// tree, which must stay in place, and the first of two definitions with the same name is kept.
void build_lib_symbol_index(SchematicContext& ctx) {
  const SexprNode* lib = find_child(ctx.root, "lib_symbols");
  if (!lib) return;
  for (std::size_t i = 1; i < lib->children.size(); ++i) {
    const SexprNode& c = lib->children[i];
    if (!head_is(c, "symbol")) continue;
    if (auto name = nth_text(c, 0)) ctx.library.try_emplace(std::string(*name), &c);
  }
}

void draw_placed_symbols(SchematicContext& ctx) {
  if (!precheck(ctx)) return;
  const auto legacy = legacy_references(ctx.root);
  SymbolDrawer drawer(ctx, ctx.sink, ctx.not_drawn);
  for (std::size_t i = 1; i < ctx.root.children.size(); ++i) {
    if (ctx.sink.overflowed()) return;
    const SexprNode& instance = ctx.root.children[i];
    if (!head_is(instance, "symbol")) continue;
    const auto at = read_kicad_point(instance, "at");
    auto res = resolve_lib_symbol(ctx, instance);
    // An unresolved symbol is tallied but still gets its fields drawn below; one without a
    // position is dropped entirely.
    if (!res || !at) note_skipped_kind(ctx.not_drawn, "symbol");
    if (!at) continue;
    SymbolPlacement pl = make_placement(instance, *at, child_number(instance, "at", 2).value_or(0));
    if (res && !drawer.items(pl, *res->unit, *res->symbol)) return;
    for (std::size_t k = 1; k < instance.children.size(); ++k) {
      const SexprNode& prop = instance.children[k];
      if (!head_is(prop, "property")) continue;
      const auto name = nth_text(prop, 0), raw = nth_text(prop, 1);
      const auto pat = read_kicad_point(prop, "at");
      if (!name || !raw || !pat) continue;
      const KicadTextEffects e = read_kicad_effects(prop);
      if (e.hidden) continue;
      std::string value = std::string(raw.value_or(""));
      const bool reference = *name == "Reference";
      // A reference ending in "?" is a placeholder. The symbol's own instance data is tried first,
      // then the file-wide table by uuid; if neither helps, the placeholder is shown.
      if (reference && value.ends_with('?')) {
        if (auto r = instance_reference(instance)) {
          value = *r;
        } else if (const SexprNode* uuid = find_child(instance, "uuid")) {
          if (auto key = nth_text(*uuid, 0))
            if (auto it = legacy.find(std::string(*key)); it != legacy.end()) value = it->second;
        }
      }
      if (value.empty() || (value == "~" && ctx.version < kTildeShownVersion)) continue;
      std::string text = kicad_plain_text(value);
      // Units are lettered when the symbol has at least two: reference U3 with unit 2 is shown as
      // U3B.
      if (reference && res && res->unit->unit_count >= 2 && res->unit_number >= 1)
        text += unit_letters(static_cast<std::uint64_t>(res->unit_number));
      if (read_kicad_flag(prop, "show_name") == 1) text = kicad_plain_text(*name) + ": " + text;
      const DrawColor fallback = reference || *name == "Value" ? kReferenceColor : kFieldColor;
      // Property positions are sheet coordinates and are not mapped. The placement still affects
      // the text's direction, the side its justification falls on and its dimming.
      drawer.field(pl, fields, text, e, fallback, pat->x, pat->y, child_number(prop, "at", 2).value_or(0));
    }
    // The bounds were filled while items drew the body and pins, so this has to come after it.
    // They are empty when nothing was drawn, and fields do not widen them.
    if (pl.dnp && pl.bounds) {
      const auto& b = *pl.bounds;
      ctx.sink.select_layer(dnp_marks);
      ctx.sink.line(b.min_x, b.min_y, b.max_x, b.max_y, 0.4572, kDnpMark);
      ctx.sink.line(b.max_x, b.min_y, b.min_x, b.max_y, 0.4572, kDnpMark);
    }
  }
}

std::string unit_letters(std::uint64_t n) {
  std::string out;
  if (n == 0) return out;
  while (true) {
    // There is no zero digit, so 1 is subtracted at each step: 1 gives A, 26 gives Z, 27 gives AA
    // and 702 gives ZZ.
    const std::uint64_t m = n - 1;
    out.insert(out.begin(), static_cast<char>('A' + m % 26));
    if (m < 26) break;
    n = m / 26;
  }
  return out;
}

DrawColor dim_for_dnp(const DrawColor& c) {
  // Takes the midpoint of the strongest and weakest channel, which drops the hue, then averages it
  // with a light tone. For (132, 0, 0) that is 66, giving (156, 155, 153); alpha is kept.
  const double l = (std::max({c.r, c.g, c.b}) + std::min({c.r, c.g, c.b})) / 2.0;
  auto mix = [&](double base) {
    return static_cast<std::uint8_t>(std::min(255.0, std::round((l + base) / 2)));
  };
  return {c.alpha, mix(245), mix(244), mix(239)};
}

}  // namespace tw2::file_metadata::kicad
