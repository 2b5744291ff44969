/*
 * Turns the text of an aperture definition into a shape in millimetres, and standard shapes into
 * closed outlines to fill. evaluate_aperture_definition splits the command, resolves the template
 * name to a standard shape or a macro, reads the parameters and charges macro work to a budget the
 * caller passes in. A faulty definition yields an error text, while an exhausted budget yields no
 * result at all. Outlines are laid out around a local zero point and then placed by the caller's
 * transform.
 */
#include "tw2/file_metadata/extractors/gerber/aperture.hpp"

#include <charconv>
#include <cmath>
#include <numbers>

#include "text_format.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

namespace tw2::file_metadata::gerber {

namespace {

using Unexpected = std::unexpected<std::string>;
std::string tick(std::string_view t) { return "`" + std::string(t) + "`"; }

// Missing and blank text both give an empty list. One trailing separator is allowed, so "0.5X1.2x"
// gives 0.5 and 1.2; one field that is not a finite number fails them all.
std::expected<std::vector<double>, std::string> read_parameters(const std::optional<std::string>& text) {
  std::vector<double> out;
  if (!text) return out;
  std::string_view rest = trim_white_space(*text);
  if (rest.empty()) return out;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto next = rest.find_first_of("Xx", start);
    fields.push_back(trim_white_space(rest.substr(start, next == std::string_view::npos ? next : next - start)));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (fields.back().empty()) fields.pop_back();
  for (auto f : fields) {
    auto v = read_decimal(f);
    if (!v) return Unexpected(tick(f) + " is not a number");
    if (!std::isfinite(*v)) return Unexpected(tick(f) + " is not a finite number");
    out.push_back(*v);
  }
  return out;
}

// A vertex count of 2.5 becomes 3 and is accepted, while 12.5 becomes 13 and is out of range.
double round_half_away(double v) { return std::round(v); }

void place_polygon(PathBuilder& b, const std::vector<Point>& local, const ApertureTransform& t, Point origin) {
  for (std::size_t k = 0; k < local.size(); ++k) {
    const Point p = transform_point(t, origin, local[k]);
    if (k == 0)
      b.move_to(p.x, p.y);
    else
      b.line_to(p.x, p.y);
  }
  b.close();
}

void place_rectangle(PathBuilder& b, double w, double h, const ApertureTransform& t, Point origin) {
  place_polygon(b, {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}}, t, origin);
}

// The radius is measured after the transform, along local x, so it follows the scale. The result
// is a true circle, which suits transforms that scale both axes alike.
void place_circle(PathBuilder& b, double r, const ApertureTransform& t, Point origin) {
  const Point c = transform_point(t, origin, {0, 0});
  const Point edge = transform_point(t, origin, {r, 0});
  append_circle(b, c, std::hypot(edge.x - c.x, edge.y - c.y));
}

// Corners lie on a circle of diameter d, the first at the rotation angle: d = 2, n = 4 and no
// rotation give (1, 0), (0, 1), (-1, 0) and (0, -1).
std::vector<Point> polygon_vertices(double d, std::uint32_t n, double rotation) {
  std::vector<Point> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto [s, c] = sincos_degrees(rotation + 360.0 * i / n);
    out.push_back({d / 2 * c, d / 2 * s});
  }
  return out;
}

std::vector<Point> hole_corners(const Hole& h) {
  return {{-h.width / 2, -h.height / 2}, {h.width / 2, -h.height / 2}, {h.width / 2, h.height / 2},
          {-h.width / 2, h.height / 2}};
}

// Clamping u keeps the nearest point on the segment: for (3, 1) and the segment (0, 0) to (2, 0),
// u drops from 1.5 to 1 and the distance is 1.41. A segment of no length counts as its start
// point.
double distance_to_segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  double u = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  u = std::clamp(u, 0.0, 1.0);
  return std::hypot(p.x - (a.x + u * dx), p.y - (a.y + u * dy));
}

// The hole must lie strictly inside; touching the edge counts as not fitting. Testing the corners
// of a rectangular hole is enough because these shapes are convex.
bool hole_fits(const Aperture& a, const Hole& h) {
  if (h.kind == Hole::Kind::none) return false;
  const bool circle = h.kind == Hole::Kind::circle;
  if (auto* c = std::get_if<CircleAperture>(&a.shape))
    return circle ? h.width < c->diameter : std::hypot(h.width, h.height) / 2 < c->diameter / 2;
  if (auto* r = std::get_if<RectangleAperture>(&a.shape))
    return circle ? h.width < std::min(r->width, r->height) : h.width < r->width && h.height < r->height;
  if (auto* o = std::get_if<ObroundAperture>(&a.shape)) {
    // An obround is the set of points within m / 2 of a centre segment: 4 by 2 gives the segment
    // (-1, 0) to (1, 0) and radius 1.
    const double m = std::min(o->width, o->height);
    if (circle) return h.width < m;
    const double cx = (o->width - m) / 2, cy = (o->height - m) / 2;
    for (Point p : hole_corners(h))
      if (!(distance_to_segment(p, {-cx, -cy}, {cx, cy}) < m / 2)) return false;
    return true;
  }
  if (auto* p = std::get_if<PolygonAperture>(&a.shape)) {
    const double apothem = p->diameter / 2 * std::cos(std::numbers::pi / p->vertices);
    if (circle) return h.width < p->diameter * std::cos(std::numbers::pi / p->vertices);
    for (Point q : hole_corners(h))
      for (std::uint32_t k = 0; k < p->vertices; ++k) {
        // Adding 0.5 aims the direction at the middle of a side. A hole corner is inside when its
        // projection on every such direction is below the apothem, about 0.71 for four vertices
        // and diameter 2.
        const auto [s, c] = sincos_degrees(p->rotation + 360.0 * (k + 0.5) / p->vertices);
        if (!(q.x * c + q.y * s < apothem)) return false;
      }
    return true;
  }
  return false;
}

// Puts the half circles on the shorter sides. A 4 by 2 shape starts at (-1, -1), runs to (1, -1),
// turns round (1, 0) to (1, 1), and comes back the same way. Equal sides are drawn as a circle by
// the caller.
void place_obround(PathBuilder& b, double w, double h, const ApertureTransform& t, Point origin) {
  auto place = [&](Point p) { return transform_point(t, origin, p); };
  auto move = [&](Point p) {
    const Point q = place(p);
    b.move_to(q.x, q.y);
  };
  auto line = [&](Point p) {
    const Point q = place(p);
    b.line_to(q.x, q.y);
  };
  if (w > h) {
    const double a = (w - h) / 2, r = h / 2;
    move({-a, -r});
    line({a, -r});
    append_arc_degrees(b, {a, 0}, r, -90, 90, place);
    line({-a, r});
    append_arc_degrees(b, {-a, 0}, r, 90, 270, place);
  } else {
    const double a = (h - w) / 2, r = w / 2;
    move({r, -a});
    line({r, a});
    append_arc_degrees(b, {0, a}, r, 0, 180, place);
    line({-r, -a});
    append_arc_degrees(b, {0, -a}, r, 180, 360, place);
  }
  b.close();
}

}  // namespace

SharedAperture make_block_aperture(std::vector<DrawObject> objects) {
  auto a = std::make_shared<Aperture>();
  // Both counts must be taken before the list is moved into the shape.
  a->stored_objects = objects.size();
  for (const auto& o : objects) a->stored_points += object_point_count(o);
  a->shape = BlockAperture{std::move(objects)};
  return a;
}

// "ADD10C,0.5X0.2" gives code 10, template "C" and the parameter text "0.5X0.2", which is not
// parsed here. Without a comma the parameters stay unset.
std::expected<ParsedApertureDefinition, std::string> parse_aperture_definition(std::string_view word) {
  std::string_view w = trim_white_space(word);
  if (!starts_with_ascii_nocase(w, "AD")) return Unexpected(tick(w) + " is not an AD command");
  std::string_view rest = w.substr(2);
  if (rest.empty() || (rest[0] != 'D' && rest[0] != 'd')) return Unexpected("the aperture number must start with D");
  rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  const std::string_view digits = rest.substr(0, n);
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // from_chars also reports a number too large for 32 bits, so such a code is refused instead of
  // wrapping.
  if (n == 0 || ec != std::errc() || end != digits.data() + digits.size())
    return Unexpected(tick(digits) + " is not an aperture number");
  if (code <= 9) return Unexpected("D" + std::to_string(code) + " is reserved and cannot be an aperture");
  rest.remove_prefix(n);
  ParsedApertureDefinition out;
  out.code = code;
  const auto comma = rest.find(',');
  out.template_name = std::string(trim_white_space(rest.substr(0, comma)));
  if (out.template_name.empty()) return Unexpected("D" + std::to_string(code) + " names no aperture template");
  if (comma != std::string_view::npos) out.parameters = std::string(rest.substr(comma + 1));
  return out;
}

// One remaining value is a round hole's diameter, two are a rectangle's width and height; zero or
// negative sizes mean no hole, without a message. Values are used as they are, so the caller must
// convert to millimetres first.
Hole read_aperture_hole(const std::vector<double>& params, std::size_t first, std::vector<std::string>& problems) {
  if (first >= params.size()) return {};
  const std::size_t left = params.size() - first;
  if (left > 2) problems.push_back(std::to_string(left - 2) + " parameters after the hole are ignored");
  if (left == 1) return params[first] > 0 ? Hole{Hole::Kind::circle, params[first], 0} : Hole{};
  const double w = params[first], h = params[first + 1];
  return w > 0 && h > 0 ? Hole{Hole::Kind::rectangle, w, h} : Hole{};
}

std::optional<ApertureDefinition> evaluate_aperture_definition(std::string_view word, const MacroTable& macros,
                                                               Unit unit, LayerBudget& budget,
                                                               std::vector<std::string>& macros_used) {
  ApertureDefinition out;
  auto parsed = parse_aperture_definition(word);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  out.code = parsed->code;
  const std::string& name = parsed->template_name;
  // The comparison is case-sensitive, and a macro named "C", "R", "O" or "P" is never looked up.
  const bool standard = name == "C" || name == "R" || name == "O" || name == "P";
  std::shared_ptr<const ApertureMacro> macro;
  if (!standard) {
    auto it = macros.find(name);
    if (it == macros.end()) {
      out.error = tick(name) + " is neither a standard template nor a macro";
      return out;
    }
    macro = it->second;
    // The totals are tested before the subtraction, which would otherwise go below zero. The cost
    // is charged before the parameters are read, so a definition that fails on them has still used
    // budget and is listed in macros_used.
    if (budget.objects > kMaxLayerObjects || budget.points > kMaxLayerPoints ||
        macro->cost > kMaxLayerPoints - budget.points)
      return std::nullopt;
    budget.points += macro->cost;
    macros_used.push_back(name);
  }
  auto params = read_parameters(parsed->parameters);
  if (!params) {
    out.error = params.error();
    return out;
  }
  std::vector<double>& p = *params;
  const double f = unit == Unit::inch ? 25.4 : 1.0;
  auto a = std::make_shared<Aperture>();
  if (macro) {
    // The macro gets the parameters unscaled together with the unit, unlike the standard
    // templates, which multiply by f. The points it produces are charged on top of its cost.
    auto inst = instantiate_macro(*macro, p, unit, kMaxLayerPoints - budget.points);
    if (inst.out_of_budget) return std::nullopt;
    std::uint64_t points = 0;
    for (const auto& prim : inst.primitives) points += prim.path.points.size();
    if (points > kMaxLayerPoints - budget.points) return std::nullopt;
    budget.points += points;
    a->stored_points = points;
    a->stored_objects = inst.primitives.size();
    a->shape = MacroAperture{std::move(inst.primitives)};
    out.problems = std::move(inst.problems);
  } else if (name == "C") {
    if (p.empty()) {
      out.error = "a circle needs a diameter";
      return out;
    }
    if (p[0] < 0) {
      out.error = "the circle diameter is negative";
      return out;
    }
    for (auto& v : p) v *= f;
    a->shape = CircleAperture{p[0], read_aperture_hole(p, 1, out.problems)};
  } else if (name == "R" || name == "O") {
    if (p.size() < 2) {
      out.error = tick(name) + " needs a width and a height";
      return out;
    }
    if (p[0] < 0 || p[1] < 0) {
      out.error = "the " + tick(name) + " width or height is negative";
      return out;
    }
    for (auto& v : p) v *= f;
    Hole hole = read_aperture_hole(p, 2, out.problems);
    if (name == "R")
      a->shape = RectangleAperture{p[0], p[1], hole};
    else
      a->shape = ObroundAperture{p[0], p[1], hole};
  } else {
    if (p.size() < 2) {
      out.error = "a polygon needs a diameter and a vertex count";
      return out;
    }
    if (p[0] < 0) {
      out.error = "the polygon diameter is negative";
      return out;
    }
    const double n = round_half_away(p[1]);
    if (!(n >= 3 && n <= 12)) {
      out.error = "a polygon has 3 to 12 vertices, not " + shortest(p[1]);
      return out;
    }
    const double rotation = p.size() > 2 ? p[2] : 0.0;
    // Index 1 is the vertex count and 2 the angle, which are not lengths. In inches, 0.1X6X30X0.02
    // becomes 2.54, 6, 30 and 0.508.
    for (std::size_t k = 0; k < p.size(); ++k)
      if (k != 1 && k != 2) p[k] *= f;
    a->shape = PolygonAperture{p[0], static_cast<std::uint32_t>(n), rotation, read_aperture_hole(p, 3, out.problems)};
  }
  out.aperture = std::move(a);
  return out;
}

// Returns nothing for a shape of zero size and for macro and block apertures, so hole is set
// whenever the code after the branches runs.
std::optional<FillShape> standard_aperture_outline(const Aperture& a, const ApertureTransform& t, Point origin,
                                                   bool with_hole) {
  PathBuilder b;
  const Hole* hole = nullptr;
  if (auto* c = std::get_if<CircleAperture>(&a.shape)) {
    if (c->diameter / 2 == 0) return std::nullopt;
    place_circle(b, c->diameter / 2, t, origin);
    hole = &c->hole;
  } else if (auto* r = std::get_if<RectangleAperture>(&a.shape)) {
    if (r->width == 0 || r->height == 0) return std::nullopt;
    place_rectangle(b, r->width, r->height, t, origin);
    hole = &r->hole;
  } else if (auto* o = std::get_if<ObroundAperture>(&a.shape)) {
    if (o->width == 0 || o->height == 0) return std::nullopt;
    if (o->width == o->height)
      place_circle(b, o->width / 2, t, origin);
    else
      place_obround(b, o->width, o->height, t, origin);
    hole = &o->hole;
  } else if (auto* p = std::get_if<PolygonAperture>(&a.shape)) {
    if (p->diameter == 0) return std::nullopt;
    place_polygon(b, polygon_vertices(p->diameter, p->vertices, p->rotation), t, origin);
    hole = &p->hole;
  } else {
    return std::nullopt;
  }
  FillShape out;
  if (with_hole && hole_fits(a, *hole)) {
    // The hole is a second closed contour inside the first, so even-odd filling leaves it empty
    // whatever direction either is drawn in. A hole that does not fit is dropped and the shape
    // stays solid.
    out.rule = FillRule::even_odd;
    if (hole->kind == Hole::Kind::circle)
      place_circle(b, hole->width / 2, t, origin);
    else
      place_rectangle(b, hole->width, hole->height, t, origin);
  }
  auto path = b.finish();
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace tw2::file_metadata::gerber
