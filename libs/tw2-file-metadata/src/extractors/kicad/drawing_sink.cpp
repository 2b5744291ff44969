/*
 * Puts a price on drawing input and works out the geometry of arcs, dashes and text lines. The
 * cost functions give 64-bit amounts of the kind WorkBudget spends, and the ones for polylines and
 * text answer with the largest value instead of wrapping. The arc functions build on
 * circle_through_three_points, which gives centre, radius and signed sweep; where no usable circle
 * exists, they draw a straight line from start to end.
 */
#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

namespace tw2::file_metadata::kicad {

namespace {
constexpr double kPi = std::numbers::pi;
}

// Asks whether n more units fit without spending them. A refusal still sets overflow_, after which
// check, take_unit and take refuse everything, even n = 0. Comparing with limit_ - used_ avoids a
// wrapping sum, and relies on used_ staying at or below limit_.
bool WorkBudget::check(std::uint64_t n) {
  if (!overflow_ && n <= limit_ - used_) return true;
  overflow_ = true;
  return false;
}

bool WorkBudget::take_unit() {
  if (!overflow_ && used_ < limit_) {
    ++used_;
    return true;
  }
  overflow_ = true;
  return false;
}

// Takes all or nothing: with a limit of 10 and 7 used, take(4) spends nothing and closes the
// budget, although 3 units were left.
bool WorkBudget::take(std::uint64_t n) {
  if (!overflow_ && n <= limit_ - used_) {
    used_ += n;
    return true;
  }
  overflow_ = true;
  return false;
}

std::uint64_t polyline_budget_cost(std::size_t points) {
  return points > UINT64_MAX - 8 ? UINT64_MAX : points + 8;
}

// Estimates how tangled a polygon is by sorting its edges into a square grid and testing the pairs
// that share a cell. Grid entries, tested pairs and found crossings each add one, so a pair
// sharing three cells is counted in all three. A result above limit says only that the limit was
// passed, because counting stops there.
std::uint64_t polygon_crossing_work(const std::vector<DrawPoint>& points, bool closed, std::uint64_t limit) {
  const std::size_t n = points.size();
  const std::size_t edges = closed ? n : n - (n > 0);
  if (edges < 2) return 0;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return 0;  // not drawn at all
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  // Roughly one cell per edge: 100 edges give a 10 by 10 grid.
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(edges))));
  const double cw = (x1 - x0) / side, ch = (y1 - y0) / side;
  auto cell = [&](double v, double lo, double size) {
    // With no extent on this axis, as in a vertical line, everything falls in the first column or
    // row.
    if (!(size > 0)) return std::size_t{0};
    // A span past a double's range makes the quotient NaN or infinite, which
    // no integer conversion may see.
    const double at = (v - lo) / size;
    if (!(at >= 0)) return std::size_t{0};
    // The largest coordinate comes out at side, one past the last cell, so it is pulled back.
    if (!(at < static_cast<double>(side - 1))) return side - 1;
    return static_cast<std::size_t>(at);
  };
  auto end_of = [&](std::size_t e) { return points[(e + 1) % n]; };
  std::uint64_t work = 0;
  std::vector<std::vector<std::uint32_t>> cells(side * side);
  for (std::size_t e = 0; e < edges; ++e) {
    const DrawPoint a = points[e], b = end_of(e);
    const std::size_t cx0 = cell(std::min(a.x, b.x), x0, cw), cx1 = cell(std::max(a.x, b.x), x0, cw);
    const std::size_t cy0 = cell(std::min(a.y, b.y), y0, ch), cy1 = cell(std::max(a.y, b.y), y0, ch);
    work += (cx1 - cx0 + 1) * (cy1 - cy0 + 1);
    // Tested before the edge is stored, so the limit also bounds the memory of the cell lists.
    if (work > limit) return work;
    for (std::size_t cy = cy0; cy <= cy1; ++cy)
      for (std::size_t cx = cx0; cx <= cx1; ++cx) cells[cy * side + cx].push_back(static_cast<std::uint32_t>(e));
  }
  auto cross = [](DrawPoint o, DrawPoint a, DrawPoint b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
  for (const auto& list : cells)
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (++work > limit) return work;
        const std::size_t e = list[i], f = list[j];
        // Neighbours share an end point, which is no crossing.
        if (e + 1 == f || (f + 1) % n == e % n || (e + 1) % n == f) continue;
        const DrawPoint a = points[e], b = end_of(e), c = points[f], d = end_of(f);
        // The signs tell on which side of one edge's line the other edge's ends lie. The edges
        // cross when the signs differ for both.
        const double d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
        if (((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0)) && ++work > limit) return work;
      }
  return work;
}

// Only filled shapes of more than 64 points go through the crossing test. One that exceeds
// kFillWorkLimit gets the highest possible cost, so an ordinary budget refuses it whole.
std::uint64_t polyline_budget_cost(const std::vector<DrawPoint>& points, bool closed, bool filled) {
  // Few edges cost little whatever they do.
  if (filled && points.size() > 64 && polygon_crossing_work(points, closed, kFillWorkLimit) > kFillWorkLimit)
    return UINT64_MAX;
  return polyline_budget_cost(points.size());
}

// Counts letters other than Z on top of a base of 8, so "M0 0 L5 5 Z" costs 10. A blank path gives
// nullopt.
std::optional<std::uint64_t> path_budget_cost(std::string_view d) {
  if (d.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return std::nullopt;
  std::uint64_t cost = 8;
  for (char c : d)
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c != 'Z' && c != 'z') ++cost;
  return cost;
}

// Both strings must be non-empty and keep to a small alphabet, which shuts out quotes, angle
// brackets and spaces. The data is checked by character only, not for its length or where =
// stands.
bool image_arguments_valid(std::string_view mime, std::string_view data, double x, double y, double w, double h) {
  auto only = [](std::string_view t, std::string_view extra) {
    if (t.empty()) return false;
    for (char c : t)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            extra.find(c) != std::string_view::npos))
        return false;
    return true;
  };
  auto positive = [](double v) { return v > 0 && std::isfinite(v); };
  return std::isfinite(x) && std::isfinite(y) && positive(w) && positive(h) && only(mime, "/+-.") &&
         only(data, "+/=");
}

// "ab\nc" has 3 characters on 2 lines and costs 180 + 160 = 340. Empty text still pays 80 for its
// one line.
std::uint64_t text_budget_cost(std::string_view text) {
  std::uint64_t chars = 0, lines = 1;
  // Characters, not bytes: continuation bytes of UTF-8 are not counted.
  for (unsigned char c : text) {
    if (c == '\n')
      ++lines;
    else if ((c & 0xC0) != 0x80)
      ++chars;
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (chars > max / 60 || lines > max / 80) return max;
  const std::uint64_t a = chars * 60, b = lines * 80;
  return a > max - b ? max : a + b;
}

// With size 10, three lines and the default pitch of 16.2, v = 0 gives 10, 26.2, 42.4; v = 1 gives
// -11.2, 5, 21.2; any other v puts the last baseline at 0.
std::vector<double> line_baselines(std::size_t lines, double size, std::optional<double> spacing, std::uint8_t v) {
  const double pitch = size * spacing.value_or(1.62);
  const double n = static_cast<double>(lines);
  double y0 = v == 0 ? size : v == 1 ? size / 2 - (n - 1) * pitch / 2 : -(n - 1) * pitch;
  std::vector<double> out;
  for (std::size_t i = 0; i < lines; ++i) out.push_back(y0 + static_cast<double>(i) * pitch);
  return out;
}

std::optional<std::vector<double>> dash_pattern_for_line_style(std::uint8_t style, double w) {
  if (!(w > 0) || !std::isfinite(w)) return std::nullopt;
  switch (style) {
    case 0:
    case 1: return std::nullopt;
    case 2: return std::vector<double>{11 * w, 4 * w};
    case 3: return std::vector<double>{0.2 * w, 4 * w};
    case 4: return std::vector<double>{11 * w, 4 * w, 0.2 * w, 4 * w};
    default: return std::vector<double>{11 * w, 4 * w, 0.2 * w, 4 * w, 0.2 * w, 4 * w};
  }
}

// Works relative to a, so c is the centre seen from there. For (1,0), (0,1), (-1,0), d is 4, the
// centre (0,0), the radius 1 and the sweep pi.
std::optional<CircleArc> circle_through_three_points(DrawPoint a, DrawPoint m, DrawPoint b) {
  const DrawPoint u{m.x - a.x, m.y - a.y}, v{b.x - a.x, b.y - a.y};
  const double d = 2 * (u.x * v.y - u.y * v.x);
  // d is near zero when the points lie on a line or coincide, and dividing by it would be
  // meaningless.
  if (!std::isfinite(d) || std::fabs(d) < 1e-12) return std::nullopt;
  const double uu = u.x * u.x + u.y * u.y, vv = v.x * v.x + v.y * v.y;
  const DrawPoint c{(v.y * uu - u.y * vv) / d, (u.x * vv - v.x * uu) / d};
  const double r = std::hypot(c.x, c.y);
  if (!std::isfinite(r) || r > 10'000'000) return std::nullopt;
  const double start = std::atan2(-c.y, -c.x), end = std::atan2(v.y - c.y, v.x - c.x);
  double sweep = std::fmod(end - start, 2 * kPi);
  // The sign of d tells which way round m lies. An end angle of -90 degrees from a start of 0
  // becomes a sweep of 270 when d is positive.
  if (d > 0 && sweep < 0) sweep += 2 * kPi;
  if (d < 0 && sweep > 0) sweep -= 2 * kPi;
  return CircleArc{{a.x + c.x, a.y + c.y}, r, start, sweep};
}

std::string arc_svg_path(DrawPoint a, DrawPoint m, DrawPoint b) {
  const auto f = format_svg_number;
  if (auto arc = circle_through_three_points(a, m, b)) {
    return "M" + f(a.x) + " " + f(a.y) + " A" + f(arc->radius) + " " + f(arc->radius) + " 0 " +
           (std::fabs(arc->sweep) > kPi ? "1" : "0") + " " + (arc->sweep > 0 ? "1" : "0") + " " + f(b.x) + " " + f(b.y);
  }
  return "M" + f(a.x) + " " + f(a.y) + " L" + f(b.x) + " " + f(b.y);
}

std::vector<DrawPoint> arc_to_polyline(DrawPoint a, DrawPoint m, DrawPoint b, int k) {
  auto arc = circle_through_three_points(a, m, b);
  if (!arc) return {a, b};
  // k is the number of segments per quarter turn: a half circle with k = 8 gets 16. The small
  // subtraction stops rounding noise from adding one more.
  const double n = std::max(std::ceil(std::fabs(arc->sweep) / (kPi / 2) * k - 1e-9), 1.0);
  std::vector<DrawPoint> out{a};
  for (int i = 1; i < static_cast<int>(n); ++i) {
    const double t = arc->start_angle + arc->sweep * i / n;
    out.push_back({arc->centre.x + arc->radius * std::cos(t), arc->centre.y + arc->radius * std::sin(t)});
  }
  out.push_back(b);
  return out;
}

// Finds the centre p whose rotation by the angle carries a onto b, then turns a by half the angle.
// From (1,0) to (-1,0) at 180 degrees the result is (0,1).
std::optional<DrawPoint> arc_midpoint_from_angle(DrawPoint a, DrawPoint b, double degrees) {
  const double t = degrees * kPi / 180;
  const double c = std::cos(t), s = std::sin(t);
  // The last test is the determinant used below; it vanishes at whole turns, where no single
  // centre exists.
  if (!std::isfinite(t) || std::fabs(t) < 1e-9 || (1 - c) * (1 - c) + s * s < 1e-18) return std::nullopt;
  // b = R(a - p) + p  =>  (I - R) p = b - R a.
  const double rx = c * a.x - s * a.y, ry = s * a.x + c * a.y;
  const double qx = b.x - rx, qy = b.y - ry;
  const double m00 = 1 - c, m01 = s, m10 = -s, m11 = 1 - c;
  const double det = m00 * m11 - m01 * m10;
  const DrawPoint p{(qx * m11 - m01 * qy) / det, (m00 * qy - m10 * qx) / det};
  const double h = t / 2, ch = std::cos(h), sh = std::sin(h);
  const double dx = a.x - p.x, dy = a.y - p.y;
  return DrawPoint{p.x + ch * dx - sh * dy, p.y + sh * dx + ch * dy};
}

}  // namespace tw2::file_metadata::kicad
