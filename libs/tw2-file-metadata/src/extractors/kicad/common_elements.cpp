/*
 * Reads the pieces that KiCad elements share from parsed S-expression nodes: points, flags,
 * colours, strokes, fills, text effects and outlines. Optional readers return nullopt for missing
 * or incomplete input, while the style readers fall back to the defaults of their result types.
 * Coordinates are read in the element's local frame, and the placing readers then rotate, shift
 * and check them against the coordinate limit. kicad_plain_text works on strings alone and turns
 * markup and named escapes into plain characters.
 */
#include "tw2/file_metadata/extractors/kicad/common_elements.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw2::file_metadata::kicad {

namespace {

// A NaN coordinate fails these comparisons too, so it counts as out of limits.
bool within_limit(DrawPoint p) { return std::fabs(p.x) <= kMaxKicadCoordinate && std::fabs(p.y) <= kMaxKicadCoordinate; }

// Lets a reader accept either the named node itself or its parent. When neither fits, the given
// node comes back with found set to false, so the reference is valid in every case.
const SexprNode& self_or_child(const SexprNode& node, std::string_view name, bool& found) {
  found = true;
  if (head_is(node, name)) return node;
  if (const SexprNode* c = find_child(node, name)) return *c;
  found = false;
  return node;
}

}  // namespace

// Turns counter-clockwise as seen with y down: (1,0) by 90 degrees becomes (0,-1). Quarter turns
// are handled without sine and cosine, so they bring in no rounding error.
DrawPoint rotate_point(DrawPoint p, double degrees) {
  double a = std::fmod(degrees, 360.0);
  if (a < 0) a += 360;
  if (a == 0) return p;
  if (a == 90) return {p.y, -p.x};
  if (a == 180) return {-p.x, -p.y};
  if (a == 270) return {-p.y, p.x};
  const double t = a * std::numbers::pi / 180, c = std::cos(t), s = std::sin(t);
  return {p.x * c + p.y * s, p.y * c - p.x * s};
}

// The rotation is about the local origin and must come before the shift; the other order would
// swing the element around the sheet's origin.
DrawPoint place(const Placement& pl, DrawPoint local) {
  const DrawPoint r = rotate_point(local, pl.angle);
  return {r.x + pl.x, r.y + pl.y};
}

// Returns 1 for set, 0 for unset and 2 for not mentioned, and the first match decides. Both a bare
// word and a list count: "hide", "(hide)" and "(hide yes)" give 1, "(hide no)" gives 0. Pass the
// parent node, since the loop also looks at the node's own head word.
std::uint8_t read_kicad_flag(const SexprNode& node, std::string_view name) {
  if (node.kind != SexprNode::Kind::list || node.children.empty()) return 2;
  for (const auto& c : node.children) {
    if (c.kind == SexprNode::Kind::atom && c.text == name) return 1;
    if (head_is(c, name)) {
      auto v = nth_text(c, 0);
      if (!v) return 1;
      return (*v == "false" || *v == "no") ? 0 : 1;
    }
  }
  return 2;
}

std::optional<DrawColor> read_kicad_color(const SexprNode& node) {
  const SexprNode* c = find_child(node, "color");
  if (!c) return std::nullopt;
  auto r = nth_number(*c, 0), g = nth_number(*c, 1), b = nth_number(*c, 2);
  if (!r || !g || !b) return std::nullopt;
  const double a = std::clamp(nth_number(*c, 3).value_or(1.0), 0.0, 1.0);
  // A fully transparent colour is reported as no colour, the same as a missing one.
  if (a == 0) return std::nullopt;
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
  return DrawColor{a, byte(*r), byte(*g), byte(*b)};
}

// Without a stroke list, the width is still looked up directly under the node, and style and
// colour keep their defaults.
KicadStroke read_kicad_stroke(const SexprNode& node) {
  bool found = false;
  const SexprNode& s = self_or_child(node, "stroke", found);
  KicadStroke out;
  if (const SexprNode* w = find_child(s, "width")) out.width = nth_number(*w, 0).value_or(0);
  if (!found) return out;
  if (const SexprNode* t = find_child(s, "type")) {
    const auto v = nth_text(*t, 0).value_or("");
    out.style = v == "solid" ? KicadLineStyle::solid
                : v == "dash" ? KicadLineStyle::dash
                : v == "dot" ? KicadLineStyle::dot
                : v == "dash_dot" ? KicadLineStyle::dash_dot
                : v == "dash_dot_dot" ? KicadLineStyle::dash_dot_dot
                                      : KicadLineStyle::default_style;
  }
  out.color = read_kicad_color(s);
  return out;
}

// Understands three forms: a type child, a bare word such as "(fill yes)", and a colour alone. An
// unknown type or word gives the default fill, as does a colour that cannot be read.
KicadFill read_kicad_fill(const SexprNode& node) {
  bool found = false;
  const SexprNode& f = self_or_child(node, "fill", found);
  if (!found) return {};
  auto colour = [&]() -> KicadFill {
    if (auto c = read_kicad_color(f)) return {KicadFill::Kind::color, *c};
    return {};
  };
  if (const SexprNode* t = find_child(f, "type")) {
    const auto v = nth_text(*t, 0).value_or("");
    if (v == "color") return colour();
    if (v == "background") return {KicadFill::Kind::background, {}};
    if (v == "outline") return {KicadFill::Kind::outline, {}};
    return {};
  }
  auto v = nth_text(f, 0);
  if (!v) return colour();
  if (*v == "yes" || *v == "true" || *v == "solid") return {KicadFill::Kind::outline, {}};
  return {};
}

KicadTextEffects read_kicad_effects(const SexprNode& node) {
  KicadTextEffects out;
  bool found = false;
  const SexprNode& e = self_or_child(node, "effects", found);
  if (found) {
    if (const SexprNode* font = find_child(e, "font")) {
      if (const SexprNode* size = find_child(*font, "size")) {
        auto h = nth_number(*size, 0), w = nth_number(*size, 1);
        // The height comes first in the file. Both numbers must be present, otherwise both
        // defaults stay.
        if (h && w) out.height = *h, out.width = *w;
      }
      if (const SexprNode* t = find_child(*font, "thickness")) out.thickness = nth_number(*t, 0).value_or(0);
      out.bold = read_kicad_flag(*font, "bold") == 1;
      out.italic = read_kicad_flag(*font, "italic") == 1;
      out.color = read_kicad_color(*font);
    }
    if (const SexprNode* j = find_child(e, "justify")) {
      for (std::size_t i = 1; i < j->children.size(); ++i) {
        const SexprNode& a = j->children[i];
        // Words about different axes combine, so "(justify left top mirror)" sets three fields.
        // Unknown words are ignored, and an axis that is not named keeps its default.
        if (a.kind == SexprNode::Kind::list) continue;
        const std::string_view text = a.text;
        const auto* v = &text;
        if (*v == "left") out.h_justify = 0;
        if (*v == "right") out.h_justify = 2;
        if (*v == "top") out.v_justify = 0;
        if (*v == "bottom") out.v_justify = 2;
        if (*v == "mirror") out.mirrored = true;
      }
    }
  }
  std::uint8_t hide = found ? read_kicad_flag(e, "hide") : 2;
  // The flag inside the effects wins, even when it says no. The element's own flag is asked only
  // when the effects do not mention it.
  if (hide == 2) hide = read_kicad_flag(node, "hide");
  out.hidden = hide == 1;
  return out;
}

std::optional<DrawPoint> read_kicad_point(const SexprNode& node, std::string_view name) {
  const SexprNode* c = find_child(node, name);
  if (!c) return std::nullopt;
  auto x = nth_number(*c, 0), y = nth_number(*c, 1);
  if (!x || !y) return std::nullopt;
  return DrawPoint{*x, *y};
}

std::optional<double> child_number(const SexprNode& node, std::string_view name, std::size_t i) {
  const SexprNode* c = find_child(node, name);
  if (!c) return std::nullopt;
  return nth_number(*c, i);
}

std::optional<std::string_view> child_text(const SexprNode& node, std::string_view name, std::size_t i) {
  const SexprNode* c = find_child(node, name);
  if (!c) return std::nullopt;
  return nth_text(*c, i);
}

std::optional<DrawPoint> read_kicad_point_placed(const SexprNode& node, std::string_view name, const Placement& p) {
  auto local = read_kicad_point(node, name);
  if (!local) return std::nullopt;
  const DrawPoint out = place(p, *local);
  // The limit applies to the final position, so a small local point can still be refused because
  // of its placement.
  if (!within_limit(out)) return std::nullopt;
  return out;
}

// Keeps the file's order of straight points and arcs. Entries with missing numbers are skipped and
// do not end the list.
std::vector<DrawPoint> read_kicad_pts(const SexprNode& node) {
  std::vector<DrawPoint> out;
  const SexprNode* pts = find_child(node, "pts");
  if (!pts) return out;
  for (std::size_t k = 1; k < pts->children.size(); ++k) {
    const SexprNode& c = pts->children[k];
    if (head_is(c, "xy")) {
      auto x = nth_number(c, 0), y = nth_number(c, 1);
      if (x && y) out.push_back({*x, *y});
    } else if (head_is(c, "arc")) {
      auto s = read_kicad_point(c, "start"), m = read_kicad_point(c, "mid"), e = read_kicad_point(c, "end");
      if (s && m && e) {
        auto arc = arc_to_polyline(*s, *m, *e, 8);
        out.insert(out.end(), arc.begin(), arc.end());
      }
    }
  }
  return out;
}

// Takes the outline from the pts list if there is one, otherwise from two opposite corners. A list
// with fewer than three points is refused, and start and end are then not tried.
std::optional<std::vector<DrawPoint>> read_kicad_shape_points(const SexprNode& node, const Placement& p) {
  std::vector<DrawPoint> local;
  if (find_child(node, "pts")) {
    local = read_kicad_pts(node);
    if (local.size() < 3) return std::nullopt;
  } else {
    auto s = read_kicad_point(node, "start"), e = read_kicad_point(node, "end");
    if (!s || !e) return std::nullopt;
    // All four corners are built before placing, so a rotated rectangle stays a rectangle: (0,0)
    // and (2,1) give (0,0), (2,0), (2,1), (0,1).
    local = {{s->x, s->y}, {e->x, s->y}, {e->x, e->y}, {s->x, e->y}};
  }
  for (auto& pt : local) {
    pt = place(p, pt);
    // One point outside the limit refuses the whole shape, as leaving it out would change the
    // outline.
    if (!within_limit(pt)) return std::nullopt;
  }
  return local;
}

std::vector<DrawPoint> rounded_rect_outline(double x1, double y1, double x2, double y2, double radius) {
  const double left = std::min(x1, x2), right = std::max(x1, x2), top = std::min(y1, y2), bottom = std::max(y1, y2);
  // The radius is capped at half the shorter side: a 10 by 4 box with radius 3 gets 2, and its
  // short sides become half circles.
  const double r = std::min({radius, (right - left) / 2, (bottom - top) / 2});
  const struct {
    double cx, cy, start;
  } corners[] = {{left + r, top + r, 180}, {right - r, top + r, 270}, {right - r, bottom - r, 0}, {left + r, bottom - r, 90}};
  std::vector<DrawPoint> out;
  // Four corners of 13 points each. The first point is not repeated at the end, so the user of the
  // outline has to close it.
  out.reserve(52);
  for (const auto& c : corners)
    for (int k = 0; k <= 12; ++k) {
      const double t = (c.start + k * 90.0 / 12) * std::numbers::pi / 180;
      out.push_back({c.cx + r * std::cos(t), c.cy + r * std::sin(t)});
    }
  return out;
}

// Works in two passes, markup first and escapes second, so that an escape inside a group survives
// the first: "~{a{slash}b}" becomes "a{slash}b" and then "a/b".
std::string kicad_plain_text(std::string_view text) {
  // Markup: a "{" right after ~, ^ or _ opens a group whose braces go.
  std::string stripped;
  std::vector<bool> open;  // per open brace: whether it belongs to markup
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '~' || c == '^' || c == '_') && i + 1 < text.size() && text[i + 1] == '{') {
      open.push_back(true);
      ++i;
      continue;
    }
    if (c == '{') {
      // Plain braces are tracked as well, so that a closing brace is matched with its own opening
      // one and only markup braces vanish.
      open.push_back(false);
    } else if (c == '}' && !open.empty()) {
      const bool markup = open.back();
      open.pop_back();
      if (markup) continue;
    }
    stripped.push_back(c);
  }
  static const std::pair<std::string_view, char> escapes[] = {
      {"lt", '<'},       {"gt", '>'},      {"bar", '|'},    {"tab", '\t'},     {"quote", '\''},
      {"slash", '/'},    {"comma", ','},   {"colon", ':'},  {"space", ' '},    {"brace", '{'},
      {"return", '\n'},  {"dblquote", '"'}, {"backslash", '\\'}};
  std::string out;
  // The first "}" after the last "{" looked at: a run of unclosed braces
  // would otherwise scan to the end once per brace.
  std::size_t close = 0;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i] == '{') {
      // Once no closing brace is left, npos stays in place and ends all further searching.
      // Otherwise the search runs again only after i has passed the last hit.
      if (close != std::string::npos && close <= i) close = stripped.find('}', i + 1);
      if (close != std::string::npos) {
        const std::string_view name = std::string_view(stripped).substr(i + 1, close - i - 1);
        bool replaced = false;
        for (const auto& [n, ch] : escapes)
          if (name == n) {
            out.push_back(ch);
            // Jumps to the closing brace, and the loop's increment then steps past it. An unknown
            // name is copied unchanged, braces included.
            i = close;
            replaced = true;
            break;
          }
        if (replaced) continue;
      }
    }
    out.push_back(stripped[i]);
  }
  return out;
}

}  // namespace tw2::file_metadata::kicad
