/*
 * Collects contours and segments into scene primitives, each an f32 path held relative to its own
 * double-precision origin. add_contours and add_segment check the style, geometry and budget, then
 * both end in finish, which widens the scene bounds, counts points and stamps the style. An
 * opacity group is a contiguous index range of primitives_, so whatever is added between its begin
 * and end belongs to it. Once stopped_ is set, admit turns further primitives away. finish_scene
 * moves the collected vectors out and so must come last.
 */
#include "tw2/cad/scene.hpp"

#include <algorithm>
#include <cmath>

#include "huge_pages.hpp"

namespace tw2::cad {

namespace {

bool finite(Point2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

void Bounds::add(Point2 p) {
  min_x = std::min(min_x, p.x);
  min_y = std::min(min_y, p.y);
  max_x = std::max(max_x, p.x);
  max_y = std::max(max_y, p.y);
}

void Bounds::merge(const Bounds& o) {
  if (o.empty()) return;
  add({o.min_x, o.min_y});
  add({o.max_x, o.max_y});
}

// One non-finite point rejects the whole contour, as does a start with no commands. c1 and c2 are
// tested only for cubics, since lines do not use them.
bool Contour::drawable() const {
  if (commands.empty() || !finite(start)) return false;
  for (const auto& c : commands) {
    if (!finite(c.end)) return false;
    if (c.kind == ContourCommand::Kind::CubicTo && !(finite(c.c1) && finite(c.c2))) return false;
  }
  return true;
}

namespace {

// Adds the points where one axis of the cubic p0..p3 turns, for t in (0, 1).
// Control points only bound the curve loosely: an arc's run up to a few per
// cent past its true extent, which a drawing's reported size must not carry.
void add_turning_points(Bounds& b, Point2 p0, Point2 p1, Point2 p2, Point2 p3) {
  auto at = [&](double t) {
    double u = 1 - t;
    double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    return Point2{w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
  };
  // Solves a*t^2 + bb*t + c = 0 for one axis. For values 0, 1, 1, 0 this gives a = 0, bb = -2, c =
  // 1, so t = 0.5 and the curve peaks at 0.75, not at the control value 1.
  auto roots = [&](double q0, double q1, double q2, double q3) {
    // The derivative's coefficients, divided by 3.
    double a = -q0 + 3 * q1 - 3 * q2 + q3, bb = 2 * (q0 - 2 * q1 + q2), c = q1 - q0;
    auto take = [&](double t) {
      if (t > 0 && t < 1) b.add(at(t));
    };
    // With a this small the quadratic formula would divide by almost nothing, so the equation is
    // treated as linear. The 1e-300 keeps the threshold above zero when bb and c are both zero, so
    // a constant axis also leaves here.
    if (std::abs(a) < 1e-12 * (std::abs(bb) + std::abs(c) + 1e-300)) {
      if (bb != 0) take(-c / bb);
      return;
    }
    double d = bb * bb - 4 * a * c;
    if (d < 0) return;
    double r = std::sqrt(d);
    take((-bb + r) / (2 * a));
    take((-bb - r) / (2 * a));
  };
  roots(p0.x, p1.x, p2.x, p3.x);
  roots(p0.y, p1.y, p2.y, p3.y);
}

}  // namespace

// End points and turning points give the exact extent. If a cubic has a non-finite point, its
// finite control points are added instead, as a looser limit.
Bounds Contour::bounds() const {
  Bounds b;
  auto take = [&](Point2 p) {
    if (finite(p)) b.add(p);
  };
  take(start);
  Point2 current = start;
  for (const auto& c : commands) {
    take(c.end);
    if (c.kind == ContourCommand::Kind::CubicTo) {
      if (finite(current) && finite(c.c1) && finite(c.c2) && finite(c.end)) {
        add_turning_points(b, current, c.c1, c.c2, c.end);
      } else {
        take(c.c1);
        take(c.c2);
      }
    }
    current = c.end;
  }
  return b;
}

Affine2 Affine2::rotate(double r) {
  double c = std::cos(r), s = std::sin(r);
  return {c, s, -s, c, 0, 0};
}

Contour Affine2::apply(const Contour& in) const {
  Contour out;
  out.start = apply(in.start);
  out.closed = in.closed;
  out.commands.reserve(in.commands.size());
  for (const auto& c : in.commands) {
    if (c.kind == ContourCommand::Kind::CubicTo)
      out.commands.push_back(ContourCommand::cubic(apply(c.c1), apply(c.c2), apply(c.end)));
    else
      out.commands.push_back(ContourCommand::line(apply(c.end)));
  }
  return out;
}

// The result applies l first, then p. With p scaling by 2 and l moving by (5, 0), e becomes 0 + 2
// * 5 = 10.
Affine2 compose_affine(const Affine2& p, const Affine2& l) {
  return {p.a * l.a + p.c * l.b,        p.b * l.a + p.d * l.b,        p.a * l.c + p.c * l.d,
          p.b * l.c + p.d * l.d,        p.e + p.a * l.e + p.c * l.f,  p.f + p.b * l.e + p.d * l.f};
}

// Allows four points per primitive on average: a budget of 1000 gives 4000 points. A budget too
// large to multiply saturates instead of wrapping to a small limit.
SceneBuilder::SceneBuilder(std::uint64_t budget)
    : budget_(budget),
      points_budget_(budget > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : budget * 4) {}

void SceneBuilder::reserve(std::uint64_t primitives) { reserve_populated(primitives_, primitives, primitives); }

// Groups do not nest: an open one is closed first. The cap keeps index + 1 within the 16-bit
// group_id; past it no group opens, and primitives get id 0.
void SceneBuilder::begin_opacity_group(float opacity) {
  end_opacity_group();
  if (groups_.size() >= 65535) return;
  if (std::isnan(opacity) || opacity > 1.0f) opacity = 1.0f;
  if (opacity < 0.0f) opacity = 0.0f;
  group_open_ = true;
  group_first_ = static_cast<std::uint32_t>(primitives_.size());
  group_opacity_ = opacity;
}

// An empty group is not stored. The next group then takes the same id, which is harmless because
// no primitive carries it.
void SceneBuilder::end_opacity_group() {
  if (!group_open_) return;
  group_open_ = false;
  auto count = static_cast<std::uint32_t>(primitives_.size()) - group_first_;
  if (count > 0) groups_.push_back({group_first_, count, group_opacity_});
}

std::uint16_t SceneBuilder::layer_id(std::string_view name) {
  // Neighbouring entities nearly always share a layer; an id never changes once given.
  if (has_last_layer_ && name == last_layer_name_) return last_layer_id_;
  const std::uint16_t id = new_layer_id(name);
  last_layer_name_.assign(name);
  last_layer_id_ = id;
  has_last_layer_ = true;
  return id;
}

// Layer names match without regard to ASCII case, and the first spelling is the one stored:
// "Walls" then "WALLS" share an id and keep "Walls". The id is the index in layer_names_, held at
// 65535 rather than wrapping to 0.
std::uint16_t SceneBuilder::new_layer_id(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto it = layer_keys_.find(key); it != layer_keys_.end()) return it->second;
  auto id = static_cast<std::uint16_t>(std::min<std::size_t>(layer_names_.size(), 65535));
  layer_names_.emplace_back(name);
  layer_keys_.emplace(std::move(key), id);
  return id;
}

void SceneBuilder::extend_bounds(double min_x, double min_y, double max_x, double max_y) {
  if (!(std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(max_x) && std::isfinite(max_y))) return;
  if (!(min_x <= max_x && min_y <= max_y)) return;
  bounds_.merge(Bounds{min_x, min_y, max_x, max_y});
}

// Refusal is sticky: after the first one, or after finish sets stopped_ for too many points, later
// calls fail too.
bool SceneBuilder::admit() {
  if (stopped_ || primitives_.size() >= budget_) {
    stopped_ = true;
    return false;
  }
  return true;
}

// Puts the drawable contours into a single primitive. Looking for one before calling admit means
// that input with nothing to draw never marks the scene as stopped.
void SceneBuilder::add_contours(const std::vector<Contour>& contours, const DrawStyle& style,
                                const StrokeSpec& stroke) {
  if (style.erase && !group_open_) return;
  const Contour* first = nullptr;
  for (const auto& c : contours)
    if (c.drawable()) {
      first = &c;
      break;
    }
  if (!first) return;
  if (!admit()) return;

  ScenePrimitive prim;
  // Offsets from a nearby origin keep detail that f32 would lose: around 5,000,000 its step is
  // 0.5, yet an offset of 0.25 is exact.
  prim.origin = first->start;
  CompiledPath& path = prim.path;
  float fmin_x = INFINITY, fmin_y = INFINITY, fmax_x = -INFINITY, fmax_y = -INFINITY;
  bool refused = false;
  auto put = [&](Point2 p) {
    float x = static_cast<float>(p.x - prim.origin.x), y = static_cast<float>(p.y - prim.origin.y);
    if (!std::isfinite(x) || !std::isfinite(y)) refused = true;
    path.points.push_back(x);
    path.points.push_back(y);
    fmin_x = std::min(fmin_x, x);
    fmin_y = std::min(fmin_y, y);
    fmax_x = std::max(fmax_x, x);
    fmax_y = std::max(fmax_y, y);
  };
  for (const Contour* c = first; c != contours.data() + contours.size(); ++c) {
    if (c != first && !c->drawable()) continue;
    path.verbs.push_back(CompiledPath::Move);
    put(c->start);
    for (const auto& cmd : c->commands) {
      if (cmd.kind == ContourCommand::Kind::CubicTo) {
        path.verbs.push_back(CompiledPath::Cubic);
        put(cmd.c1);
        put(cmd.c2);
      } else {
        path.verbs.push_back(CompiledPath::Line);
      }
      put(cmd.end);
    }
    if (c->closed) path.verbs.push_back(CompiledPath::Close);
    prim.bounds.merge(c->bounds());
  }
  // A point that does not fit the f32 offset form cannot be rasterised.
  if (refused) return;
  // These limits are relative to origin and include control points, unlike prim.bounds, which is
  // absolute and follows the curve itself.
  path.min_x = fmin_x;
  path.min_y = fmin_y;
  path.max_x = fmax_x;
  path.max_y = fmax_y;
  append(std::move(prim), style, stroke);
}

// The checks that can reject the segment come before emplace_back, because from there on the
// primitive is already part of the scene.
void SceneBuilder::add_segment(Point2 a, Point2 b, const DrawStyle& style, const StrokeSpec& stroke) {
  if (style.erase && !group_open_) return;
  if (!finite(a) || !finite(b)) return;
  if (!admit()) return;
  const float x = static_cast<float>(b.x - a.x), y = static_cast<float>(b.y - a.y);
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  // Built where it will stay: a drawing may hold a million of these.
  ScenePrimitive& prim = primitives_.emplace_back();
  prim.origin = a;
  CompiledPath& path = prim.path;
  path.verbs.push_back(CompiledPath::Move);
  path.verbs.push_back(CompiledPath::Line);
  for (float v : {0.0f, 0.0f, x, y}) path.points.push_back(v);
  path.min_x = std::min(0.0f, x);
  path.min_y = std::min(0.0f, y);
  path.max_x = std::max(0.0f, x);
  path.max_y = std::max(0.0f, y);
  prim.bounds.add(a);
  prim.bounds.add(b);
  finish(prim, style, stroke);
}

void SceneBuilder::append(ScenePrimitive&& prim, const DrawStyle& style, const StrokeSpec& stroke) {
  finish(primitives_.emplace_back(std::move(prim)), style, stroke);
}

// Expects prim to be in primitives_ already. The primitive that crosses the point budget is kept;
// only those after it are refused.
void SceneBuilder::finish(ScenePrimitive& prim, const DrawStyle& style, const StrokeSpec& stroke) {
  bounds_.merge(prim.bounds);
  points_ += prim.path.point_count();
  if (points_ > points_budget_) stopped_ = true;

  prim.stroke = stroke;
  prim.entity_handle = style.entity_handle;
  // The open group is not in groups_ yet, so this is the index it will get, plus one; 0 means no
  // group.
  prim.group_id = group_open_ ? static_cast<std::uint16_t>(groups_.size() + 1) : 0;
  prim.layer_id = style.layer_id;
  prim.erase = style.erase ? 1 : 0;
  prim.colour = style.colour;
}

// The open group has to be closed before the move, since its count is taken from
// primitives_.size().
CadScene SceneBuilder::finish_scene() && {
  end_opacity_group();
  CadScene scene;
  primitives_.shrink_to_fit();
  layer_names_.shrink_to_fit();
  groups_.shrink_to_fit();
  scene.primitives = std::move(primitives_);
  scene.layer_names = std::move(layer_names_);
  scene.groups = std::move(groups_);
  scene.bounds = bounds_;
  scene.background = background_;
  return scene;
}

}  // namespace tw2::cad
