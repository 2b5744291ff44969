/*
 * Turns the geometry groups of DXF entities into line and cubic contours, or single segments, and
 * adds them to a scene under an affine transform. draw_geometry picks a branch by entity type; the
 * branch reads group codes, builds contours in drawing coordinates and hands them on with the
 * transform and style. Arcs, ellipses and bulged segments share arc_to_cubics, while splines are
 * sampled into points by evaluate_nurbs. Hatches need their groups read in file order, so they go
 * through a forward-only cursor. Results come back as drawn, skipped or a diagnostic, and bad
 * numbers mostly lead to a simpler shape or a skip.
 */
#include "tw2/cad/geometry.hpp"
#include "tw2/cad/text/layout.hpp"
#include "checked_int.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw2::cad {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;

Point2 xy(Point3 p) { return {p.x, p.y}; }
Point3 cross(Point3 a, Point3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(Point3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
// Divides by the length, so a zero vector gives NaN; ocs_transform turns away near-zero normals
// before calling it.
Point3 unit(Point3 a) {
  double n = norm(a);
  return {a.x / n, a.y / n, a.z / n};
}
double deg(double d) { return d * kPi / 180; }

// Needs at least one point, because front() on an empty vector is undefined. The closed flag is
// only recorded: the first point is not repeated at the end.
Contour open_path(const std::vector<Point2>& pts, bool closed) {
  Contour c;
  c.start = pts.front();
  for (std::size_t i = 1; i < pts.size(); ++i) c.commands.push_back(ContourCommand::line(pts[i]));
  c.closed = closed;
  return c;
}

// Curves and text add their contours the same way; only the stroke differs.
EntityOutcome add(SceneBuilder& b, const std::vector<Contour>& contours, const Affine2& t, const DrawStyle& style,
                  const StrokeSpec& stroke) {
  // NoContours leaves the switch and becomes the diagnostic, so empty geometry is reported while a
  // skip stays silent.
  switch (emit_mapped_contours(b, contours, t, style, stroke)) {
    case TextOutcome::Drawn: return EntityOutcome::drawn();
    case TextOutcome::Skipped: return EntityOutcome::skipped();
    case TextOutcome::NoContours: break;
  }
  return EntityOutcome::diagnostic(kNoContours);
}

StrokeSpec fill_spec() { return {StrokeKind::Fill, 0, nullptr, 0}; }

// Reads a run of groups in order, as the variable-length records need.
class Cursor {
 public:
  // Keeps a view and not a copy, so the groups must outlive the cursor.
  explicit Cursor(std::span<const DxfGroup> g) : g_(g) {}
  bool at(int code) const { return i_ < g_.size() && g_[i_].code == code; }
  // Consumes a group only when its code is the expected one. A missing optional group yields the
  // fallback and leaves the cursor in place, so the reads that follow stay aligned.
  double take(int code, double fallback = 0) {
    if (!at(code)) return fallback;
    return g_[i_++].num();
  }
  // Moves to the next group with `code`; false at the end.
  bool seek(int code) {
    while (i_ < g_.size() && g_[i_].code != code) ++i_;
    // On success the cursor rests on the found group, not past it, so the caller still has to take
    // it. On failure the cursor is at the end and later takes return their fallbacks.
    return i_ < g_.size();
  }
  bool done() const { return i_ >= g_.size(); }
  std::size_t remaining() const { return g_.size() - i_; }
  // Has no bounds check of its own; test at() first, since remaining() would wrap round if i_
  // passed the size.
  void skip() { ++i_; }
  int code() const { return g_[i_].code; }

 private:
  std::span<const DxfGroup> g_;
  std::size_t i_ = 0;
};

// A count read from a file never exceeds the groups left to describe it.
std::size_t bounded_count(double v, const Cursor& c) {
  // Written as a negation so that NaN counts as zero along with negative values.
  if (!(v > 0)) return 0;
  // The minimum is taken in double before the cast, so a huge count cannot overflow. A count of
  // 1000000 with 12 groups left becomes 12.
  return static_cast<std::size_t>(std::min<double>(v, double(c.remaining())));
}

}  // namespace

// Builds the 2D part of the DXF arbitrary axis rule: x and y axes are derived from the normal and
// then projected onto the world xy plane by dropping z. A normal of (0, 0, -1) gives x axis (-1,
// 0) and y axis (0, 1), a mirror image in x.
Affine2 ocs_transform(Point3 n, double elevation) {
  double len = norm(n);
  // An upward normal needs no change, since elevation then moves points only along z. Zero or
  // non-finite normals also end here, before unit() could divide by them. The n.z > 0 test keeps
  // downward normals out of this shortcut.
  if (!std::isfinite(len) || len < 1e-12 || (std::abs(n.x) < 1e-12 && std::abs(n.y) < 1e-12 && n.z > 0))
    return Affine2::identity();
  n = unit(n);
  // Near the world z axis the cross product with z would be close to zero, so world y is used
  // instead. The 1/64 limit belongs to the DXF rule; another value would turn some entities about
  // their normal.
  Point3 ax = (std::abs(n.x) < 1.0 / 64 && std::abs(n.y) < 1.0 / 64) ? cross({0, 1, 0}, n) : cross({0, 0, 1}, n);
  ax = unit(ax);
  Point3 ay = unit(cross(n, ax));
  return {ax.x, ax.y, ay.x, ay.y, elevation * n.x, elevation * n.y};
}

// Returns a counter-clockwise sweep above zero and up to a full turn. From 350 to 10 degrees the
// difference is -340, which becomes 20. Equal angles mean a full turn, and the negated test sends
// NaN the same way.
double normalised_sweep(double start, double end) {
  double s = std::fmod(end - start, kTwoPi);
  if (s < 0) s += kTwoPi;
  if (!(s > 1e-12)) s = kTwoPi;
  return s;
}

// The curve is c + a cos t + b sin t, so one routine serves circles, with a = (r, 0) and b = (0,
// r), and ellipses with any pair of axis vectors. A negative sweep runs the other way, because
// step and k change sign together.
Contour arc_to_cubics(Point2 c, Point2 a, Point2 b, double t0, double sweep) {
  auto P = [&](double t) { return Point2{c.x + a.x * std::cos(t) + b.x * std::sin(t), c.y + a.y * std::cos(t) + b.y * std::sin(t)}; };
  auto D = [&](double t) { return Point2{-a.x * std::sin(t) + b.x * std::cos(t), -a.y * std::sin(t) + b.y * std::cos(t)}; };
  // Each cubic covers at most 45 degrees: a full turn gives 8 and a quarter turn 2. The 1e-9 keeps
  // rounding from adding a ninth piece to a full turn.
  double n = std::max(std::ceil(std::abs(sweep) / (kPi / 4) - 1e-9), 1.0);
  // NaN passes through std::max here, and casting a non-finite double to int is undefined.
  if (!std::isfinite(n)) n = 1;
  int segments = static_cast<int>(std::min(n, 1e6));
  double step = sweep / segments;
  // The usual handle length for a cubic that matches a circular arc, as a multiple of the
  // derivative at each end.
  double k = 4.0 / 3.0 * std::tan(step / 4);
  Contour out;
  out.start = P(t0);
  for (int i = 0; i < segments; ++i) {
    double s = t0 + step * i, e = s + step;
    Point2 p0 = P(s), p1 = P(e), d0 = D(s), d1 = D(e);
    out.commands.push_back(
        ContourCommand::cubic({p0.x + k * d0.x, p0.y + k * d0.y}, {p1.x - k * d1.x, p1.y - k * d1.y}, p1));
  }
  return out;
}

// A vertex's bulge is the tangent of a quarter of the arc angle to the next vertex, positive for
// counter-clockwise. From (0, 0) to (2, 0) with bulge 1, theta is pi and r is 1, giving a half
// circle about (1, 0) through (1, -1). The last vertex's bulge counts only when the path is
// closed.
std::optional<Contour> bulge_polyline_contour(const std::vector<BulgeVertex>& v, bool closed) {
  if (v.size() < 2) return std::nullopt;
  Contour c;
  c.start = {v[0].x, v[0].y};
  std::size_t n = closed ? v.size() : v.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const BulgeVertex& p = v[i];
    const BulgeVertex& q = v[(i + 1) % v.size()];
    double dx = q.x - p.x, dy = q.y - p.y, L = std::hypot(dx, dy);
    // Coincident vertices and flat bulges would divide by zero or nearly zero below, so they
    // become straight lines. So does a non-finite bulge.
    if (std::abs(p.bulge) < 1e-9 || L < 1e-12 || !std::isfinite(p.bulge)) {
      c.commands.push_back(ContourCommand::line({q.x, q.y}));
      continue;
    }
    double theta = 4 * std::atan(p.bulge);
    double half = std::sin(theta / 2);
    double r = std::abs(L / (2 * half));
    // Signed distance from the chord's midpoint to the centre, measured to the left of travel. It
    // turns negative when a counter-clockwise arc exceeds a half turn, which moves the centre to
    // the other side.
    double dist = std::cos(theta / 2) * L / (2 * half);
    Point2 mid{(p.x + q.x) / 2, (p.y + q.y) / 2};
    Point2 left{-dy / L, dx / L};
    Point2 centre{mid.x + left.x * dist, mid.y + left.y * dist};
    double start = std::atan2(p.y - centre.y, p.x - centre.x);
    Contour arc = arc_to_cubics(centre, {r, 0}, {0, r}, start, theta);
    for (auto& cmd : arc.commands) c.commands.push_back(cmd);
    // The arc ends on the next vertex up to rounding; land on it exactly.
    c.commands.back().end = {q.x, q.y};
  }
  c.closed = closed;
  return c;
}

// Samples the curve with de Boor's algorithm on points multiplied by their weight, dividing the
// weight out at the end. Returns nothing when degree, knots and control points do not fit
// together; both callers then fall back to fit points or control points.
std::optional<std::vector<Point2>> evaluate_nurbs(int p, const std::vector<double>& knots,
                                                  const std::vector<Point2>& ctrl, const std::vector<double>& weights) {
  std::size_t m = ctrl.size();
  if (p < 1 || m <= std::size_t(p) || knots.size() != m + p + 1) return std::nullopt;
  double k0 = knots[p], k1 = knots[m];
  if (!(k0 < k1) || !std::isfinite(k1 - k0)) return std::nullopt;
  // Weights are used only if there is one per control point; with any other number the curve is
  // treated as unweighted.
  bool weighted = weights.size() == m;
  // Sixteen steps per control point, capped at 4096: 10 points give 160 steps and up to 161
  // samples.
  std::size_t N = std::min<std::size_t>(16 * m, 4096);
  std::vector<Point2> out;
  out.reserve(N + 1);
  struct H {
    double x, y, w;
  };
  std::vector<H> d(p + 1);
  for (std::size_t i = 0; i <= N; ++i) {
    double u = k0 + (k1 - k0) * double(i) / double(N);
    // The span is the last knot not above u, which steps over repeated knots. The final sample
    // lies at the end of the range and takes the last span directly.
    std::size_t span = m - 1;
    if (i < N)
      for (std::size_t k = p; k <= m - 1; ++k)
        if (knots[k] <= u) span = k;
    for (int j = 0; j <= p; ++j) {
      const Point2& c = ctrl[span - p + j];
      double w = weighted ? weights[span - p + j] : 1.0;
      d[j] = {c.x * w, c.y * w, w};
    }
    // j runs downwards so that d[j - 1] still holds the previous round's value when d[j] is
    // overwritten.
    for (int r = 1; r <= p; ++r)
      for (int j = p; j >= r; --j) {
        std::size_t idx = span - p + j;
        double den = knots[idx + p - r + 1] - knots[idx];
        // Repeated knots make the denominator zero; alpha 0 then keeps the left point and avoids a
        // division by zero.
        double alpha = std::abs(den) < 1e-14 ? 0 : (u - knots[idx]) / den;
        d[j] = {(1 - alpha) * d[j - 1].x + alpha * d[j].x, (1 - alpha) * d[j - 1].y + alpha * d[j].y,
                (1 - alpha) * d[j - 1].w + alpha * d[j].w};
      }
    // A point whose weight cancels out has no finite position, so the sample is left out.
    if (std::abs(d[p].w) <= 1e-14) continue;
    out.push_back({d[p].x / d[p].w, d[p].y / d[p].w});
  }
  if (out.size() < 2) return std::nullopt;
  return out;
}

// Replaces each cubic by chords, where t is a tolerance that sets their number and not a strict
// error bound. The result includes the start and every end point, but a closed contour does not
// get its first point again; draw_hatch wraps round by index.
std::vector<Point2> flatten_contour(const Contour& c, double t) {
  t = std::max(t, 1e-12);
  std::vector<Point2> out{c.start};
  Point2 cur = c.start;
  for (const auto& cmd : c.commands) {
    if (cmd.kind == ContourCommand::Kind::LineTo) {
      out.push_back(cmd.end);
    } else {
      auto d = [](Point2 a, Point2 b) { return std::hypot(b.x - a.x, b.y - a.y); };
      double len = d(cur, cmd.c1) + d(cmd.c1, cmd.c2) + d(cmd.c2, cmd.end);
      // The number of chords grows with the square root of control polygon length over tolerance:
      // length 10 at tolerance 0.1 gives 10. The clamp keeps it between 2 and 64.
      double nf = std::ceil(std::sqrt(len / t));
      int n = std::isfinite(nf) ? static_cast<int>(std::clamp(nf, 2.0, 64.0)) : 2;
      for (int j = 1; j <= n; ++j) {
        double u = double(j) / n, v = 1 - u;
        double b0 = v * v * v, b1 = 3 * v * v * u, b2 = 3 * v * u * u, b3 = u * u * u;
        out.push_back({b0 * cur.x + b1 * cmd.c1.x + b2 * cmd.c2.x + b3 * cmd.end.x,
                       b0 * cur.y + b1 * cmd.c1.y + b2 * cmd.c2.y + b3 * cmd.end.y});
      }
    }
    cur = cmd.end;
  }
  return out;
}

EntityOutcome add_stroked_contour_list(SceneBuilder& b, const std::vector<Contour>& contours, const Affine2& t,
                                       const DrawStyle& style) {
  return add(b, contours, t, style, style.stroke());
}

EntityOutcome add_filled_contour(SceneBuilder& b, const std::vector<Contour>& contours, const Affine2& t,
                                 const DrawStyle& style) {
  return add(b, contours, t, style, fill_spec());
}

namespace {

// The widths belong to the segment leaving this vertex: start_width applies here and end_width at
// the next vertex.
struct WideVertex {
  BulgeVertex v;
  double start_width = 0, end_width = 0;
};

// Chooses the cheapest form that fits. With no positive width the path gets the normal stroke, one
// shared width becomes a single wide stroke, and mixed widths are built segment by segment as
// filled outlines. Only segments that exist are checked, so the last vertex of an open path does
// not affect the choice.
EntityOutcome wide_polyline(SceneBuilder& b, const std::vector<WideVertex>& verts, bool closed, const Affine2& t,
                            const DrawStyle& style) {
  std::vector<BulgeVertex> plain;
  for (const auto& w : verts) plain.push_back(w.v);
  if (verts.size() < 2) return EntityOutcome::skipped();
  std::size_t segs = closed ? verts.size() : verts.size() - 1;
  bool all_thin = true, constant = true;
  double w0 = verts[0].start_width;
  for (std::size_t i = 0; i < segs; ++i) {
    if (verts[i].start_width > 0 || verts[i].end_width > 0) all_thin = false;
    if (verts[i].start_width != w0 || verts[i].end_width != w0) constant = false;
  }
  auto whole = bulge_polyline_contour(plain, closed);
  if (!whole) return EntityOutcome::skipped();
  if (all_thin) return add_stroked_contour(b, *whole, t, style);
  if (constant) {
    DrawStyle wide = style;
    wide.kind = StrokeKind::DrawingUnits;
    // The square root of the determinant is the mean scale of the transform. With a scale of 3 on
    // both axes it is 3, so width 2 becomes 6.
    wide.width = static_cast<float>(w0 * std::sqrt(std::abs(t.a * t.d - t.b * t.c)));
    wide.cap = 0;
    return add_stroked_contour(b, *whole, t, wide);
  }
  bool any = false;
  for (std::size_t i = 0; i < segs; ++i) {
    const WideVertex& p = verts[i];
    const WideVertex& q = verts[(i + 1) % verts.size()];
    // The segment is rebuilt from two vertices. It keeps p's bulge, while q's bulge describes the
    // next segment and is set to 0.
    auto seg = bulge_polyline_contour({p.v, {q.v.x, q.v.y, 0}}, false);
    if (!seg) continue;
    EntityOutcome o;
    if (p.start_width <= 0 && p.end_width <= 0) {
      o = add_stroked_contour(b, *seg, t, style);
    } else {
      Bounds bb = seg->bounds();
      double tol = std::max(0.001 * ((bb.max_x - bb.min_x) + (bb.max_y - bb.min_y)), 1e-9);
      std::vector<Point2> pts = flatten_contour(*seg, tol);
      // Running length along the flattened segment, so that the width changes evenly with distance
      // even where chords differ in length.
      std::vector<double> cum{0};
      for (std::size_t k = 1; k < pts.size(); ++k)
        cum.push_back(cum.back() + std::hypot(pts[k].x - pts[k - 1].x, pts[k].y - pts[k - 1].y));
      double S = cum.back();
      // A segment without length has no direction, and S is a divisor below.
      if (pts.size() < 2 || !(S > 0)) continue;
      std::vector<Point2> left, right;
      for (std::size_t k = 0; k < pts.size(); ++k) {
        // Each point uses the chord that leaves it; the last one has none and reuses the chord
        // that arrives.
        Point2 dir = k + 1 < pts.size() ? Point2{pts[k + 1].x - pts[k].x, pts[k + 1].y - pts[k].y}
                                        : Point2{pts[k].x - pts[k - 1].x, pts[k].y - pts[k - 1].y};
        double len = std::hypot(dir.x, dir.y);
        if (!(len > 0)) continue;
        // Half the interpolated width: going from 2 to 0, the midpoint gives (2 - 2 * 0.5) / 2 =
        // 0.5 on each side.
        double half = (p.start_width + (p.end_width - p.start_width) * cum[k] / S) / 2;
        Point2 n{-dir.y / len * half, dir.x / len * half};
        left.push_back({pts[k].x + n.x, pts[k].y + n.y});
        right.push_back({pts[k].x - n.x, pts[k].y - n.y});
      }
      if (left.empty()) continue;
      // Going out along the left side and back along the reversed right side gives one ring that
      // does not cross itself at the ends.
      std::vector<Point2> outline = left;
      outline.insert(outline.end(), right.rbegin(), right.rend());
      o = add_filled_contour(b, {open_path(outline, true)}, t, style);
    }
    any |= o.kind == EntityOutcome::Kind::Drawn;
  }
  return any ? EntityOutcome::drawn() : EntityOutcome::skipped();
}

// Code 10 opens a vertex and the codes after it fill in that vertex, so group order matters.
// Groups ahead of the first 10 are passed over, since there is no vertex to receive them.
EntityOutcome draw_lwpolyline(SceneBuilder& b, const DxfEntity& e, const Affine2& t, const DrawStyle& style) {
  std::vector<WideVertex> verts;
  double constant = e.num(43, 0);
  for (const auto& g : e.groups) {
    if (g.code == 10) verts.push_back({{g.num(), 0, 0}, 0, 0});
    else if (verts.empty()) continue;
    else if (g.code == 20) verts.back().v.y = g.num();
    else if (g.code == 40) verts.back().start_width = g.num();
    else if (g.code == 41) verts.back().end_width = g.num();
    else if (g.code == 42) verts.back().v.bulge = g.num();
  }
  // A positive constant width replaces the widths given per vertex.
  if (constant > 0)
    for (auto& v : verts) v.start_width = v.end_width = constant;
  bool closed = int_or(e.num(70), 0) & 1;
  Affine2 full = compose_affine(t, ocs_transform(e.extrusion(), e.num(38)));
  return wide_polyline(b, verts, closed, full, style);
}

// Unlike LWPOLYLINE, the vertices are child entities. Those with bit 16 set are spline frame
// control points and are left out, as they do not lie on the drawn path.
EntityOutcome draw_polyline(SceneBuilder& b, const DxfEntity& e, const Affine2& t, const DrawStyle& style) {
  int flags = int_or(e.num(70), 0);
  bool closed = flags & 1;
  if (flags & 8) {  // 3D polyline: world coordinates
    std::vector<Point2> pts;
    for (const auto& v : e.children)
      if (v.type == "VERTEX" && !(int_or(v.num(70), 0) & 16)) pts.push_back(xy(v.point(10)));
    if (pts.size() < 2) return EntityOutcome::skipped();
    return add_stroked_contour(b, open_path(pts, closed), t, style);
  }
  double sw = e.num(40), ew = e.num(41);
  std::vector<WideVertex> verts;
  for (const auto& v : e.children) {
    if (v.type != "VERTEX" || (int_or(v.num(70), 0) & 16)) continue;
    WideVertex w{{v.num(10), v.num(20), v.num(42)}, v.num(40), v.num(41)};
    // A vertex with neither width above zero takes the polyline's default pair. If just one is
    // positive, both of its own values stand, so a taper from 0 to 2 is kept.
    if (w.start_width <= 0 && w.end_width <= 0) {
      w.start_width = sw;
      w.end_width = ew;
    }
    verts.push_back(w);
  }
  Affine2 full = compose_affine(t, ocs_transform(e.extrusion(), e.num(30)));
  return wide_polyline(b, verts, closed, full, style);
}

std::optional<Contour> spline_contour(const DxfEntity& e) {
  int degree = int_or(e.num(71), 0);
  std::vector<double> knots, weights;
  std::vector<Point2> ctrl, fit;
  for (const auto& g : e.groups) {
    if (g.code == 40) knots.push_back(g.num());
    else if (g.code == 41) weights.push_back(g.num());
    else if (g.code == 10) ctrl.push_back({g.num(), 0});
    else if (g.code == 20 && !ctrl.empty()) ctrl.back().y = g.num();
    else if (g.code == 11) fit.push_back({g.num(), 0});
    else if (g.code == 21 && !fit.empty()) fit.back().y = g.num();
  }
  auto pts = evaluate_nurbs(degree, knots, ctrl, weights);
  // Sampled curve first, then the fit points, then the control points as a rough polygon, so a
  // spline with unusable knots can still be drawn.
  std::vector<Point2> use = pts ? *pts : fit.size() >= 2 ? fit : ctrl;
  if (use.size() < 2) return std::nullopt;
  return open_path(use, int_or(e.num(70), 0) & 1);
}

// A boundary path ends with its count of source boundary objects and their handles.
void skip_source_objects(Cursor& c) {
  // If 97 is absent the count is 0 and the cursor does not move.
  std::size_t refs = bounded_count(c.take(97), c);
  for (std::size_t i = 0; i < refs && c.at(330); ++i) c.skip();
}

// One hatch boundary path, or nothing when it has no geometry.
std::optional<Contour> hatch_path(Cursor& c) {
  // The cursor must stand on code 92 at entry. Every group of the path has to be consumed, even
  // those with no effect on the shape, because the caller stops unless the next group is another
  // 92.
  int type = int_or(c.take(92), 0);
  Contour out;
  bool started = false;
  // Chains edges into one contour in file order. The first piece is taken as it is; later ones are
  // preceded by a straight line if they start more than 1e-9 from the current end.
  auto join = [&](const Contour& piece) {
    if (!started) {
      out = piece;
      started = true;
      return;
    }
    Point2 end = out.commands.empty() ? out.start : out.commands.back().end;
    if (std::hypot(piece.start.x - end.x, piece.start.y - end.y) > 1e-9)
      out.commands.push_back(ContourCommand::line(piece.start));
    for (const auto& cmd : piece.commands) out.commands.push_back(cmd);
  };
  if (type & 2) {  // polyline path
    bool bulges = c.take(72) != 0;
    c.take(73);
    std::size_t n = bounded_count(c.take(93), c);
    std::vector<BulgeVertex> v;
    for (std::size_t i = 0; i < n && !c.done(); ++i) {
      // Brace initialisation evaluates left to right, which fixes the order of the takes. Passing
      // them as arguments in parentheses would leave that order open and could lose the x or y
      // value.
      BulgeVertex p{c.take(10), c.take(20), 0};
      if (bulges) p.bulge = c.take(42);
      v.push_back(p);
    }
    // The path's source objects follow its vertices; left unread they would
    // end the list of paths here and drop every later boundary (holes).
    skip_source_objects(c);
    return bulge_polyline_contour(v, true);
  }
  std::size_t edges = bounded_count(c.take(93), c);
  for (std::size_t i = 0; i < edges && !c.done(); ++i) {
    int kind = int_or(c.take(72), 0);
    if (kind == 1) {
      Point2 a{c.take(10), c.take(20)}, b{c.take(11), c.take(21)};
      join(open_path({a, b}, false));
    } else if (kind == 2 || kind == 3) {
      Point2 centre{c.take(10), c.take(20)};
      Point2 major{1, 0};
      double radius = 1, ratio = 1;
      if (kind == 3) {
        major = {c.take(11), c.take(21)};
        ratio = c.take(40);
      } else {
        radius = c.take(40);
      }
      double a0 = deg(c.take(50)), a1 = deg(c.take(51));
      bool ccw = c.take(73, 1) != 0;
      Point2 A = kind == 2 ? Point2{radius, 0} : major;
      // For an ellipse the second axis is the major axis turned 90 degrees left and scaled by the
      // ratio.
      Point2 B = kind == 2 ? Point2{0, radius} : Point2{-major.y * ratio, major.x * ratio};
      if (kind == 3 && ratio != 0) {
        // Converts an angle seen from the centre into the ellipse parameter that arc_to_cubics
        // expects. With ratio 0.5, 45 degrees becomes about 63.4. A zero ratio is left alone
        // because it would divide by zero.
        a0 = std::atan2(std::sin(a0) / ratio, std::cos(a0));
        a1 = std::atan2(std::sin(a1) / ratio, std::cos(a1));
      }
      double sweep = normalised_sweep(a0, a1);
      // Clockwise edges measure their angles the other way, so start and sweep are both negated: 0
      // to 90 runs from 0 to -90.
      if (!ccw) {
        a0 = -a0;
        sweep = -sweep;
      }
      join(arc_to_cubics(centre, A, B, a0, sweep));
    } else if (kind == 4) {
      int degree = int_or(c.take(94), 0);
      c.take(73);
      c.take(74);
      std::size_t nk = bounded_count(c.take(95), c), nc = bounded_count(c.take(96), c);
      std::vector<double> knots, weights;
      std::vector<Point2> ctrl;
      for (std::size_t k = 0; k < nk && c.at(40); ++k) knots.push_back(c.take(40));
      for (std::size_t k = 0; k < nc && c.at(10); ++k) {
        ctrl.push_back({c.take(10), c.take(20)});
        // The weight is optional for each point; evaluate_nurbs ignores the list unless every
        // point has one.
        if (c.at(42)) weights.push_back(c.take(42));
      }
      std::size_t nf = bounded_count(c.take(97), c);
      std::vector<Point2> fit;
      for (std::size_t k = 0; k < nf && c.at(11); ++k) fit.push_back({c.take(11), c.take(21)});
      // The end tangents are read and dropped so that the cursor reaches the next edge.
      for (int code : {12, 22, 13, 23}) c.take(code);
      auto pts = evaluate_nurbs(degree, knots, ctrl, weights);
      std::vector<Point2> use = pts ? *pts : fit.size() >= 2 ? fit : ctrl;
      if (use.size() >= 2) join(open_path(use, false));
    } else {
      break;  // unknown edge kind: the rest of this path cannot be read
    }
  }
  skip_source_objects(c);
  if (!started) return std::nullopt;
  out.closed = true;
  return out;
}

// One family of parallel lines: angle is in radians and offset is the step from one line to the
// next. Positive dashes are drawn, negative ones are gaps and zero is a dot; an empty list means
// an unbroken line.
struct PatternLine {
  double angle = 0;
  Point2 base, offset;
  std::vector<double> dashes;
};

// Reads the boundaries and then the pattern, in that order because the cursor cannot go back. A
// gradient becomes a flat fill in the given colour, and solid or lineless hatches are filled too.
// Otherwise pattern lines are clipped to the boundaries, and if that would take too much work the
// boundaries are outlined instead.
EntityOutcome draw_hatch(SceneBuilder& b, const DxfEntity& e, const Affine2& t, const DrawStyle& style,
                         std::optional<Rgb> gradient, HatchWork* work) {
  Affine2 full = compose_affine(t, ocs_transform(e.extrusion(), e.num(30)));
  Cursor c(e.groups);
  std::vector<Contour> boundaries;
  std::vector<PatternLine> lines;
  if (c.seek(91)) {
    std::size_t paths = bounded_count(c.take(91), c);
    for (std::size_t i = 0; i < paths && c.at(92); ++i)
      if (auto p = hatch_path(c)) boundaries.push_back(std::move(*p));
  }
  if (c.seek(78)) {
    std::size_t n = bounded_count(c.take(78), c);
    for (std::size_t i = 0; i < n && c.at(53); ++i) {
      PatternLine l;
      l.angle = deg(c.take(53));
      l.base = {c.take(43), c.take(44)};
      l.offset = {c.take(45), c.take(46)};
      std::size_t d = bounded_count(c.take(79), c);
      for (std::size_t k = 0; k < d && c.at(49); ++k) l.dashes.push_back(c.take(49));
      lines.push_back(std::move(l));
    }
  }
  if (boundaries.empty()) return EntityOutcome::skipped();
  bool solid = int_or(e.num(70), 0) & 1;
  if (e.num(450) != 0) {
    DrawStyle g = style;
    if (gradient) g.colour = *gradient;
    return add_filled_contour(b, boundaries, full, g);
  }
  if (solid || lines.empty()) return add_filled_contour(b, boundaries, full, style);

  Bounds bb;
  for (const auto& bc : boundaries) bb.merge(bc.bounds());
  if (bb.empty()) return EntityOutcome::skipped();
  double D = std::hypot(bb.max_x - bb.min_x, bb.max_y - bb.min_y);
  std::vector<std::vector<Point2>> polys;
  // Total flattened points, which equals the number of edges tested for each pattern line.
  std::size_t P = 0;
  for (const auto& bc : boundaries) {
    polys.push_back(flatten_contour(bc, std::max(D * 1e-4, 1e-9)));
    P += polys.back().size();
  }
  std::vector<Contour> pieces;
  bool abandoned = false;
  const Point2 corners[4] = {{bb.min_x, bb.min_y}, {bb.max_x, bb.min_y}, {bb.max_x, bb.max_y}, {bb.min_x, bb.max_y}};
  for (const auto& l : lines) {
    if (abandoned) break;
    Point2 u{std::cos(l.angle), std::sin(l.angle)}, n{-std::sin(l.angle), std::cos(l.angle)};
    // Signed distance between neighbouring lines. If the offset runs along the lines it is zero:
    // the family would never advance, and the division below would fail.
    double s = n.x * l.offset.x + n.y * l.offset.y;
    if (!std::isfinite(s) || std::abs(s) < 1e-12) continue;
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& k : corners) {
      double v = (n.x * (k.x - l.base.x) + n.y * (k.y - l.base.y)) / s;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    double k0 = std::floor(lo), k1 = std::ceil(hi);
    double count = k1 - k0 + 1;
    const double tests = count * double(P);
    // The cost is lines times edges: 100 lines over 50 edges is 5000 tests. Negated comparisons
    // make NaN abandon the pattern as well, and this check must come before count is cast to an
    // integer. A null work means that only the fixed limits apply.
    if (!(count <= double(kHatchMaxLines)) || tests > kHatchMaxTests || (work && !(tests <= work->tests_left))) {
      abandoned = true;
      break;
    }
    if (work) work->tests_left -= tests;
    double T = 0;
    bool draws = l.dashes.empty();
    for (double d : l.dashes) {
      T += std::abs(d);
      draws |= d >= 0;
    }
    // A family of gaps only would walk its passes without ever making a piece.
    if (!draws) continue;
    std::vector<double> xs;
    auto lines_in_family = static_cast<std::uint64_t>(count);
    // Counted in integers: far from the origin k + 1 == k in doubles.
    for (std::uint64_t line = 0; line < lines_in_family && !abandoned; ++line) {
      double k = k0 + double(line);
      // The whole offset is applied, including its part along the line, so dashes can be staggered
      // from one line to the next.
      Point2 o{l.base.x + k * l.offset.x, l.base.y + k * l.offset.y};
      xs.clear();
      for (const auto& poly : polys) {
        for (std::size_t i = 0; i < poly.size(); ++i) {
          Point2 a = poly[i], bpt = poly[(i + 1) % poly.size()];
          double sa = n.x * (a.x - o.x) + n.y * (a.y - o.y);
          double sb = n.x * (bpt.x - o.x) + n.y * (bpt.y - o.y);
          // One end must be strictly above the line and the other on or below it. A path crossing
          // at a vertex, with distances 1, 0, -1, therefore counts once, and sa - sb cannot be
          // zero.
          if (!((sa > 0 && sb <= 0) || (sb > 0 && sa <= 0))) continue;
          double f = sa / (sa - sb);
          Point2 x{a.x + (bpt.x - a.x) * f, a.y + (bpt.y - a.y) * f};
          xs.push_back(u.x * (x.x - o.x) + u.y * (x.y - o.y));
        }
      }
      // Crossings from all boundaries are pooled and paired, which gives the even-odd rule:
      // crossings 0, 3, 5, 8 draw 0 to 3 and 5 to 8 and leave a hole between.
      std::sort(xs.begin(), xs.end());
      for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
        double a = xs[i], bnd = xs[i + 1];
        auto piece = [&](double from, double to) {
          pieces.push_back(open_path({{o.x + u.x * from, o.y + u.y * from}, {o.x + u.x * to, o.y + u.y * to}}, false));
        };
        if (l.dashes.empty() || !(T > 0)) {
          piece(a, bnd);
        } else {
          // Starts at a whole period at or before a, so dashes keep step with the line's origin
          // and not with the boundary. With period 3 and a = 7, pos is 6.
          double pos = std::floor(a / T) * T;
          double R = std::max(double(kHatchMaxPieces) - double(pieces.size()), 0.0);
          // Reaching bnd normally ends the loop. The pass limit ends it when pos is so large that
          // adding a dash no longer changes it.
          double passes = std::max(std::ceil((bnd - a) / T), std::ceil(R / double(l.dashes.size())));
          for (double pass = 0; pass < passes && pos < bnd; pass += 1) {
            for (double d : l.dashes) {
              // A dot has no length to stroke, so it is drawn as a hundredth of the period: 0.05
              // for a period of 5.
              double len = d == 0 ? T / 100 : std::abs(d);
              if (d >= 0) {
                double from = std::max(pos, a), to = std::min(pos + len, bnd);
                if (to > from) piece(from, to);
              }
              pos += len;
              if (pos >= bnd) break;
            }
            if (pieces.size() > kHatchMaxPieces) break;
          }
        }
        if (pieces.size() > kHatchMaxPieces) {
          abandoned = true;
          break;
        }
      }
    }
  }
  // Pieces made before the limit was hit are dropped, so a hatch shows either its full pattern or
  // its outline.
  if (abandoned) return add_stroked_contour_list(b, boundaries, full, style);
  return add_stroked_contour_list(b, pieces, full, style);
}

// Style is taken by value, so setting the colour to white does not reach the caller. Clip points
// are in pixel units, with U and V as the steps for one pixel.
EntityOutcome draw_wipeout(SceneBuilder& b, const DxfEntity& e, const Affine2& t, DrawStyle style) {
  style.colour = {255, 255, 255};
  Point3 ins = e.point(10), U = e.point(11), V = e.point(12);
  double w = e.num(13), h = e.num(23);
  std::vector<Point2> clip;
  for (const auto& g : e.groups) {
    if (g.code == 14) clip.push_back({g.num(), 0});
    else if (g.code == 24 && !clip.empty()) clip.back().y = g.num();
  }
  // Two clip points are opposite corners of a rectangle; with fewer than two the whole image area
  // is used.
  if (clip.size() == 2) {
    Point2 a = clip[0], c2 = clip[1];
    clip = {{a.x, a.y}, {c2.x, a.y}, {c2.x, c2.y}, {a.x, c2.y}};
  } else if (clip.size() < 2) {
    clip = {{-0.5, -0.5}, {w - 0.5, -0.5}, {w - 0.5, h - 0.5}, {-0.5, h - 0.5}};
  }
  std::vector<Point2> pts;
  // Pixel centres sit on whole numbers, hence the 0.5, and rows count downwards while V points up.
  // With h = 10, (-0.5, 9.5) lands on the insertion point and (-0.5, -0.5) lands 10 V above it.
  for (const auto& p : clip)
    pts.push_back({ins.x + (p.x + 0.5) * U.x + (h - p.y - 0.5) * V.x, ins.y + (p.x + 0.5) * U.y + (h - p.y - 0.5) * V.y});
  return add_filled_contour(b, {open_path(pts, true)}, t, style);
}

}  // namespace

std::optional<DxfColour> hatch_gradient_colour(const DxfEntity& e) {
  // A colour record is its value (463), an optional index (63) and a true
  // colour (421); the true colour wins, as it does for an entity's colour.
  // The record ends where the next one's value or index begins.
  bool after = false;
  std::optional<int> aci;
  for (const auto& g : e.groups) {
    if (g.code == 453) after = true;
    if (!after) continue;
    if (g.code == 421) {
      // The colour is packed as 0xRRGGBB, and the casts to 8 bits keep one byte each: 0xFF8000
      // gives 255, 128, 0.
      auto v = static_cast<std::uint32_t>(int_or<std::int64_t>(g.num(), 0));
      return DxfColour{ColourKind::True, 0,
                       {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
    }
    // This must come before the index is stored; otherwise the next record's index would replace
    // the first. An index outside 1 to 255 is not stored, so the search goes on.
    if ((g.code == 63 || g.code == 463) && aci) break;
    if (g.code == 63) {
      int index = int_or(g.num(), 0);
      if (index >= 1 && index <= 255) aci = index;
    }
  }
  if (aci) return DxfColour{ColourKind::Index, static_cast<std::uint8_t>(*aci), {}};
  return std::nullopt;
}

// An empty result means the type is not handled here, which differs from a skipped entity.
// Gradient and work matter only to hatches.
std::optional<EntityOutcome> draw_geometry(SceneBuilder& b, const DxfEntity& e, const Affine2& t,
                                           const DrawStyle& style, std::optional<Rgb> gradient, HatchWork* work) {
  std::string_view k = e.type;
  if (k == "LINE") {
    // The same outcome as a one-segment contour through `add`, without building one.
    const std::size_t before = b.primitive_count();
    // Remembered so that a stop caused by this segment can be told from one that was already in
    // force: the first reports a skip, the second the diagnostic.
    const bool was_stopped = b.stopped();
    // The four coordinates in one pass over the groups rather than one each.
    const DxfGroup* at[4] = {};  // first 10, 20, 11, 21
    for (const auto& g : e.groups) {
      const int slot = g.code == 10 ? 0 : g.code == 20 ? 1 : g.code == 11 ? 2 : g.code == 21 ? 3 : -1;
      // The first group with a code wins; a coordinate that is absent reads as 0.
      if (slot >= 0 && !at[slot]) at[slot] = &g;
    }
    auto num = [&](int slot) { return at[slot] ? at[slot]->num() : 0.0; };
    b.add_segment(t.apply(Point2{num(0), num(1)}), t.apply(Point2{num(2), num(3)}), style, style.stroke());
    if (b.primitive_count() > before) return EntityOutcome::drawn();
    if (!was_stopped && b.stopped()) return EntityOutcome::skipped();
    return EntityOutcome::diagnostic("geometry produces no drawable contours");
  }
  if (k == "CIRCLE" || k == "ARC") {
    Point3 c = e.point(10);
    double r = e.num(40);
    // The centre is given in the entity's own plane, so its z is the elevation along the normal.
    Affine2 full = compose_affine(t, ocs_transform(e.extrusion(), c.z));
    double start = 0, sweep = kTwoPi;
    if (k == "ARC") {
      start = deg(e.num(50));
      sweep = normalised_sweep(start, deg(e.num(51)));
    }
    Contour arc = arc_to_cubics(xy(c), {r, 0}, {0, r}, start, sweep);
    arc.closed = k == "CIRCLE";
    return add_stroked_contour(b, arc, full, style);
  }
  if (k == "ELLIPSE") {
    Point3 m = e.point(11), n = e.extrusion();
    // Centre and major axis are in world coordinates, so t is used without ocs_transform. The
    // normal only supplies the minor axis: normal (0, 0, 1), major (4, 0, 0) and ratio 0.5 give
    // (0, 2). The parameters in 41 and 42 are already radians.
    Point3 bv = cross(n, m);
    double ratio = e.num(40, 1);
    double s0 = e.num(41, 0), s1 = e.num(42, kTwoPi);
    double sweep = normalised_sweep(s0, s1);
    Contour arc = arc_to_cubics(xy(e.point(10)), {m.x, m.y}, {ratio * bv.x, ratio * bv.y}, s0, sweep);
    arc.closed = sweep >= kTwoPi - 1e-9;
    return add_stroked_contour(b, arc, t, style);
  }
  if (k == "SPLINE") {
    auto c = spline_contour(e);
    if (!c) return EntityOutcome::skipped();
    return add_stroked_contour(b, *c, t, style);
  }
  if (k == "LWPOLYLINE") return draw_lwpolyline(b, e, t, style);
  if (k == "POLYLINE") return draw_polyline(b, e, t, style);
  if (k == "SOLID" || k == "TRACE") {
    Point3 p0 = e.point(10), p1 = e.point(11), p2 = e.point(12);
    Point3 p3 = e.find(13) ? e.point(13) : p2;
    Affine2 full = compose_affine(t, ocs_transform(e.extrusion(), p0.z));
    // Corners are stored in zigzag order, so the last two are swapped to go round the outline; in
    // stored order the shape would be a bow tie. Without a fourth corner p3 equals p2 and a
    // triangle results.
    return add_filled_contour(b, {open_path({xy(p0), xy(p1), xy(p3), xy(p2)}, true)}, full, style);
  }
  if (k == "3DFACE") {
    Point3 p[4] = {e.point(10), e.point(11), e.point(12), e.find(13) ? e.point(13) : e.point(12)};
    int hidden = int_or(e.num(70), 0);
    std::vector<Contour> edges;
    // Edges are separate contours so that each can be hidden: bit i hides the edge from corner i
    // to the next, so a value of 5 drops the first and third. A face with three corners repeats
    // the last one, and that zero-length edge is left out.
    for (int i = 0; i < 4; ++i) {
      Point2 a = xy(p[i]), c2 = xy(p[(i + 1) % 4]);
      if ((hidden >> i) & 1) continue;
      if (!(std::hypot(c2.x - a.x, c2.y - a.y) > 0)) continue;
      edges.push_back(open_path({a, c2}, false));
    }
    return add_stroked_contour_list(b, edges, t, style);
  }
  if (k == "HATCH") return draw_hatch(b, e, t, style, gradient, work);
  if (k == "WIPEOUT") return draw_wipeout(b, e, t, style);
  return std::nullopt;
}

}  // namespace tw2::cad
