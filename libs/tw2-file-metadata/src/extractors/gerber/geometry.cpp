/*
 * Works out circular arcs from end points and centre offsets, turns arcs and circles into cubic
 * Bezier pieces, and finds convex hulls. resolve_arc chooses how the offsets are read and hands
 * each candidate centre to arc_through_centre, which yields two radii, a start angle and a signed
 * sweep. The two radii may disagree; they stay as measured until arc_to_cubics blends one into the
 * other. Arc angles are in radians, while the rotation helpers and append_arc_degrees take
 * degrees. No function keeps state between calls.
 */
#include "tw2/file_metadata/extractors/gerber/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace tw2::file_metadata::gerber {

namespace {
constexpr double kPi = std::numbers::pi;
// An exact quarter turn can come out of atan2 slightly above pi/2; the slack still lets it count
// as one quadrant.
constexpr double kQuarterTurnSlack = kPi / 2 + 1e-6;

// fmod keeps the sign of a, so positive_mod(-90, 360) takes -90 and adds 360 to give 270.
double positive_mod(double a, double m) {
  double r = std::fmod(a, m);
  return r < 0 ? r + m : r;
}

ResolvedSegment arc_through_centre(Point s, Point e, Point c, bool clockwise, bool full_circle) {
  ResolvedSegment out;
  const double sx = s.x - c.x, sy = s.y - c.y, ex = e.x - c.x, ey = e.y - c.y;
  const double rs = std::hypot(sx, sy), re = std::hypot(ex, ey);
  // A centre that sits on an end point gives no usable angle, so no arc is returned; callers
  // notice this by the kind.
  if (!std::isfinite(rs) || !std::isfinite(re) || rs < 1e-9 || re < 1e-9) return out;
  const double a = std::atan2(sy, sx);
  double sweep;
  if (full_circle) {
    sweep = clockwise ? -2 * kPi : 2 * kPi;
  } else {
    const double dot = sx * ex + sy * ey, cross = sx * ey - sy * ex;
    // Both ends lie in the same direction from the centre. Rounding could otherwise turn this into
    // almost a full turn. Scaling by rs * re makes the limit independent of the arc's size.
    if (dot > 0 && std::fabs(cross) <= rs * re * 1e-12) return out;
    const double b = std::atan2(ey, ex);
    // The sign carries the direction: with a = 0 and b = pi/2 the sweep is pi/2 counter-clockwise
    // but -3pi/2 clockwise.
    sweep = clockwise ? -positive_mod(a - b, 2 * kPi) : positive_mod(b - a, 2 * kPi);
    if (sweep == 0) return out;
  }
  out.kind = ResolvedSegment::Kind::arc;
  out.arc = {c, rs, re, a, sweep};
  return out;
}

ResolvedSegment multi_quadrant(Point s, Point e, double i, double j, bool clockwise, bool full_circle) {
  auto out = arc_through_centre(s, e, {s.x + i, s.y + j}, clockwise, full_circle);
  out.misfit = out.kind != ResolvedSegment::Kind::arc;
  return out;
}

// Only the magnitudes of i and j are used, so the centre may lie in four places. Candidates within
// a quarter turn win first, then the smaller difference between radii; on a tie the earlier centre
// stays.
ResolvedSegment best_single_quadrant(Point s, Point e, double i, double j, bool clockwise) {
  const double ai = std::fabs(i), aj = std::fabs(j);
  const Point centres[] = {{s.x + ai, s.y + aj}, {s.x + ai, s.y - aj}, {s.x - ai, s.y + aj}, {s.x - ai, s.y - aj}};
  std::optional<ResolvedSegment> best;
  auto fits = [](const ResolvedSegment& r) { return std::fabs(r.arc.sweep) <= kQuarterTurnSlack; };
  auto misfit = [](const ResolvedSegment& r) { return std::fabs(r.arc.start_radius - r.arc.end_radius); };
  for (const Point& c : centres) {
    auto r = arc_through_centre(s, e, c, clockwise, false);
    if (r.kind != ResolvedSegment::Kind::arc) continue;
    if (!best || (fits(r) && !fits(*best)) || (fits(r) == fits(*best) && misfit(r) < misfit(*best))) best = r;
  }
  if (!best) return {ResolvedSegment::Kind::line, {}, true};
  best->misfit = !fits(*best);
  return *best;
}

}  // namespace

// Multiples of 90 return exact values, because std::cos(pi/2) is not quite zero and would tilt
// axis-aligned shapes. -90 becomes 270 and gives {-1, 0}.
std::pair<double, double> sincos_degrees(double degrees) {
  const double a = positive_mod(degrees, 360.0);
  if (a == 0) return {0.0, 1.0};
  if (a == 90) return {1.0, 0.0};
  if (a == 180) return {0.0, -1.0};
  if (a == 270) return {-1.0, 0.0};
  const double r = a * kPi / 180.0;
  return {std::sin(r), std::cos(r)};
}

// Mirroring comes first, then rotation, scale and the shift to origin. With mirror_x and 90
// degrees, local (1, 0) lands at (0, -1) before scaling.
Point transform_point(const ApertureTransform& t, Point origin, Point local) {
  const auto [sin_t, cos_t] = sincos_degrees(t.rotation);
  const double mx = t.mirror_x ? -1.0 : 1.0, my = t.mirror_y ? -1.0 : 1.0;
  return {origin.x + t.scale * (mx * cos_t * local.x - my * sin_t * local.y),
          origin.y + t.scale * (mx * sin_t * local.x + my * cos_t * local.y)};
}

Point rotate_point(Point p, double degrees) {
  const auto [s, c] = sincos_degrees(degrees);
  return {c * p.x - s * p.y, s * p.x + c * p.y};
}

void append_circle(PathBuilder& builder, Point c, double r) {
  const double k = kQuarterCircleFactor * r;
  builder.move_to(c.x + r, c.y);
  builder.cubic_to(c.x + r, c.y + k, c.x + k, c.y + r, c.x, c.y + r);
  builder.cubic_to(c.x - k, c.y + r, c.x - r, c.y + k, c.x - r, c.y);
  builder.cubic_to(c.x - r, c.y - k, c.x - k, c.y - r, c.x, c.y - r);
  builder.cubic_to(c.x + k, c.y - r, c.x + r, c.y - k, c.x + r, c.y);
  builder.close();
}

// Emits no move_to, so the path must already stand at the placed start point. From 0 to 270
// degrees it adds three 90 degree pieces.
void append_arc_degrees(PathBuilder& b, Point c, double r, double a0, double a1,
                        const std::function<Point(Point)>& place) {
  const double turn = a1 - a0;
  const double n = std::max(std::ceil(std::fabs(turn) / 90.0), 1.0);
  const double step = turn / n;
  // k takes the sign of step, so the same formulas also serve clockwise turns.
  const double k = 4.0 / 3.0 * std::tan(step * kPi / 180.0 / 4.0);
  for (int i = 0; i < static_cast<int>(n); ++i) {
    const auto [s0, c0] = sincos_degrees(a0 + step * i);
    const auto [s1, c1] = sincos_degrees(a0 + step * (i + 1));
    const Point p1 = place({c.x + r * (c0 - k * s0), c.y + r * (s0 + k * c0)});
    const Point p2 = place({c.x + r * (c1 + k * s1), c.y + r * (s1 - k * c1)});
    const Point p3 = place({c.x + r * c1, c.y + r * s1});
    b.cubic_to(p1.x, p1.y, p2.x, p2.y, p3.x, p3.y);
  }
}

ResolvedSegment resolve_arc(Point s, Point e, double i, double j, Interpolation interpolation, QuadrantMode mode,
                            bool same_units, double tolerance) {
  if (interpolation == Interpolation::linear) return {};
  const bool clockwise = interpolation == Interpolation::clockwise;
  switch (mode) {
    case QuadrantMode::multi: return multi_quadrant(s, e, i, j, clockwise, same_units);
    case QuadrantMode::single:
      if (same_units) return {ResolvedSegment::Kind::nothing, {}, false};
      return best_single_quadrant(s, e, i, j, clockwise);
    case QuadrantMode::not_set: break;
  }
  // With no mode set, signed offsets are tried first. For radii 10 and 10.05 and tolerance 0.001
  // the limit is 0.002 + 0.1005, so the gap of 0.05 is accepted; beyond the limit, the unsigned
  // reading must have a smaller gap to replace it.
  if (same_units) return multi_quadrant(s, e, i, j, clockwise, true);
  auto m = multi_quadrant(s, e, i, j, clockwise, false);
  if (m.kind == ResolvedSegment::Kind::arc) {
    const double gap = std::fabs(m.arc.start_radius - m.arc.end_radius);
    if (gap > 2 * tolerance + 0.01 * std::max(m.arc.start_radius, m.arc.end_radius)) {
      auto q = best_single_quadrant(s, e, i, j, clockwise);
      if (q.kind == ResolvedSegment::Kind::arc && std::fabs(q.arc.start_radius - q.arc.end_radius) < gap) return q;
    }
  }
  return m;
}

// A sweep of 3pi/2 gives 3; a zero or non-finite sweep gives 1, so the division in arc_to_cubics
// stays defined.
std::size_t arc_cubic_count(const Arc& arc) {
  const double n = std::ceil(std::fabs(arc.sweep) / (kPi / 2));
  return n < 1 || !std::isfinite(n) ? 1 : static_cast<std::size_t>(n);
}

void arc_to_cubics(PathBuilder& builder, const Arc& arc, Point end) {
  const std::size_t n = arc_cubic_count(arc);
  const double delta = arc.sweep / static_cast<double>(n);
  const double k = 4.0 / 3.0 * std::tan(delta / 4);
  const Point c = arc.centre;
  for (std::size_t i = 0; i < n; ++i) {
    const double a0 = arc.start_angle + static_cast<double>(i) * delta, a1 = a0 + delta;
    const double r0 = arc.start_radius + (arc.end_radius - arc.start_radius) * static_cast<double>(i) / n;
    const double r1 = arc.start_radius + (arc.end_radius - arc.start_radius) * static_cast<double>(i + 1) / n;
    const double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
    // The last piece ends on the given point itself, so rounding leaves no gap before the next
    // segment.
    Point p = i + 1 == n ? end : Point{c.x + r1 * c1, c.y + r1 * s1};
    builder.cubic_to(c.x + r0 * (c0 - k * s0), c.y + r0 * (s0 + k * c0), c.x + r1 * (c1 + k * s1),
                     c.y + r1 * (s1 - k * c1), p.x, p.y);
  }
}

std::vector<Point> convex_hull(std::vector<Point> points) {
  // NaN would break the ordering that std::sort requires.
  std::erase_if(points, [](const Point& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); });
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 3) return points;
  // Positive for a left turn. Popping at zero or below also removes collinear points from the
  // hull.
  auto cross = [](const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  };
  std::vector<Point> hull(2 * points.size());
  std::size_t k = 0;
  for (const auto& p : points) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  // t keeps the upper chain from popping points of the finished lower chain.
  for (std::size_t i = points.size() - 1, t = k + 1; i > 0; --i) {
    const Point& p = points[i - 1];
    while (k >= t && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  // The upper chain ends on the starting point again, so that duplicate is dropped.
  hull.resize(k - 1);
  return hull;
}

}  // namespace tw2::file_metadata::gerber
