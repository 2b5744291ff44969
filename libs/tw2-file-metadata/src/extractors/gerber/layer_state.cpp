/*
 * Turns strokes, flashes, region contours and step-and-repeat blocks into DrawObjects while
 * holding the layer to a budget of objects and points. Each drawing call asks check_object_budget
 * first, builds its paths, then hands the result to emit, which charges the budget and picks the
 * destination: innermost open block, else open step-and-repeat, else the layer. A refused check
 * stops the layer for good, and later checks then fail at once. Contours and step-and-repeats
 * collect state across calls and are drawn only when their close method runs.
 */
#include "layer_state.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace tw2::file_metadata::gerber {

namespace {

// Clamps at the largest value instead of wrapping, so a huge request cannot wrap round to a small
// number and pass a budget check. The comparison subtracts rather than adds so that it cannot
// overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

// Combines the polarity of an object inside a block with that of the flash: equal gives dark,
// different gives clear. A clear object in a clear flash therefore comes out dark.
Polarity flip(Polarity a, Polarity b) { return a == b ? Polarity::dark : Polarity::clear; }

// Maps an object through `fn`; stroke widths are multiplied by `width_scale`.
template <typename Fn>
std::optional<DrawObject> map_object(const DrawObject& o, Fn&& fn, double width_scale) {
  // Fails as a whole when one path cannot be mapped, so a group never comes back with some of its
  // children missing.
  DrawObject out;
  out.polarity = o.polarity;
  if (auto* f = std::get_if<FillShape>(&o.shape)) {
    auto p = map_path(f->path, fn);
    if (!p) return std::nullopt;
    out.shape = FillShape{f->rule, std::move(*p)};
  } else if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
    auto p = map_path(s->path, fn);
    if (!p) return std::nullopt;
    out.shape = StrokeShape{static_cast<float>(s->width * width_scale), std::move(*p)};
  } else {
    GroupShape g;
    for (const auto& child : std::get<GroupShape>(o.shape).children) {
      auto p = map_path(child.fill.path, fn);
      if (!p) return std::nullopt;
      g.children.push_back({child.paints, {child.fill.rule, std::move(*p)}});
    }
    out.shape = std::move(g);
  }
  return out;
}

// Gathers points whose convex hull covers the object. Group children that do not paint are left
// out, since they add no area.
void collect_hull_points(const DrawObject& o, std::vector<Point>& out) {
  auto add_all = [&](const Path& p) {
    for (const auto& q : p.points) out.push_back({q.x, q.y});
  };
  if (auto* f = std::get_if<FillShape>(&o.shape)) {
    add_all(f->path);
  } else if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
    // The divisor is the cosine of 22.5 degrees, which pushes the eight points out until the
    // octagon's sides touch the round pen instead of cutting into it. A width of 2 has radius 1
    // and puts the points about 1.082 away.
    const double d = (s->width / 2.0) / 0.9238795325112867;
    for (const auto& q : s->path.points)
      for (int k = 0; k < 8; ++k) {
        const auto [sn, cs] = sincos_degrees(45.0 * k);
        out.push_back({q.x + d * cs, q.y + d * sn});
      }
  } else {
    for (const auto& c : std::get<GroupShape>(o.shape).children)
      if (c.paints) add_all(c.fill.path);
  }
}

// Splits an arc into chords of at most 3 degrees; a sweep of 10 degrees gives 4 chords and 5
// points. The radius moves evenly from start to end radius, and s and e are used exactly as given
// so that neighbouring strokes meet.
std::vector<Point> segment_points(Point s, Point e, const ResolvedSegment& seg) {
  if (seg.kind != ResolvedSegment::Kind::arc) return {s, e};
  const Arc& a = seg.arc;
  const double steps = std::max(std::ceil(std::fabs(a.sweep) / 0.05235987755982988), 1.0);
  const auto n = static_cast<std::size_t>(steps);
  std::vector<Point> out{s};
  for (std::size_t i = 1; i < n; ++i) {
    const double t = static_cast<double>(i) / n;
    const double ang = a.start_angle + a.sweep * t, r = a.start_radius + (a.end_radius - a.start_radius) * t;
    out.push_back({a.centre.x + r * std::cos(ang), a.centre.y + r * std::sin(ang)});
  }
  out.push_back(e);
  return out;
}

}  // namespace

void LayerState::report(std::uint8_t severity, std::string text) {
  // The totals go on counting after the stored messages reach their limit.
  ++layer.message_total;
  if (severity == 1) ++layer.loss_total;
  if (layer.messages.size() < kMaxStoredMessages) layer.messages.push_back({std::move(text), line, severity});
}

void LayerState::stop(std::string text) {
  if (layer.stopped) return;
  layer.stopped = true;
  report(1, std::move(text));
}

// Only tests the budget; the caller adds to it. Totals exactly at a limit still pass, and a
// refusal stops the layer.
bool LayerState::check_object_budget(std::uint64_t objects, std::uint64_t points) {
  if (layer.stopped) return false;
  if (saturating_add(budget.objects, objects) <= kMaxLayerObjects &&
      saturating_add(budget.points, points) <= kMaxLayerPoints)
    return true;
  stop(kBudgetMessage);
  return false;
}

void LayerState::emit(DrawObject object) {
  // Counted before the object is moved away. Objects bound for a block or a step-and-repeat are
  // charged here too, at the time they are collected.
  const std::uint64_t points = object_point_count(object);
  if (!check_object_budget(1, points)) return;
  budget.objects += 1;
  budget.points += points;
  if (!blocks.empty())
    blocks.back().objects.push_back(std::move(object));
  else if (step_repeat)
    step_repeat->objects.push_back(std::move(object));
  else
    layer.objects.push_back(std::move(object));
}

std::vector<DrawObject> LayerState::instantiate(const Aperture& a, Point at, Polarity pol, bool with_hole) const {
  std::vector<DrawObject> out;
  auto place = [&](double x, double y) {
    const Point p = transform_point(transform, at, {x, y});
    return std::pair{p.x, p.y};
  };
  if (a.is_standard()) {
    if (auto fill = standard_aperture_outline(a, transform, at, with_hole)) out.push_back({pol, std::move(*fill)});
  } else if (auto* m = std::get_if<MacroAperture>(&a.shape)) {
    std::vector<GroupChild> children;
    bool started = false, all_on = true;
    for (const auto& prim : m->primitives) {
      // Leading primitives with exposure off have nothing before them to cut from, so they are
      // dropped. A primitive that cannot be mapped does not count as the start.
      if (!started && !prim.exposure) continue;
      auto p = map_path(prim.path, place);
      if (!p) continue;
      started = true;
      all_on = all_on && prim.exposure;
      children.push_back({prim.exposure, {prim.rule, std::move(*p)}});
    }
    if (children.empty()) return out;
    // With all exposures on, each primitive becomes its own object. A mix stays in one group,
    // which keeps the order and each child's exposure.
    if (all_on) {
      for (auto& c : children) out.push_back({pol, std::move(c.fill)});
    } else {
      out.push_back({pol, GroupShape{std::move(children)}});
    }
  } else if (auto* b = std::get_if<BlockAperture>(&a.shape)) {
    for (const auto& o : b->objects) {
      auto mapped = map_object(o, place, transform.scale);
      if (!mapped) continue;
      mapped->polarity = flip(o.polarity, pol);
      out.push_back(std::move(*mapped));
    }
  }
  return out;
}

void LayerState::flash(const Aperture& a, Point at) {
  // Tests the stored size before any copy is made, so an aperture that cannot fit is refused
  // without building it. Charging is left to emit.
  if (!check_object_budget(a.stored_objects, a.stored_points)) return;
  for (auto& o : instantiate(a, at, polarity, true)) emit(std::move(o));
}

void LayerState::draw_stroke(const Aperture& a, std::uint32_t code, Point s, Point e, const ResolvedSegment& seg,
                             bool zero_length) {
  if (auto* circle = std::get_if<CircleAperture>(&a.shape)) {
    const float width = static_cast<float>(circle->diameter * transform.scale);
    PathBuilder b;
    DrawObject object{polarity, {}};
    if (zero_length) {
      // A dot of zero width has no area and is skipped, while a zero-width line of real length is
      // still kept as a stroke.
      if (width == 0) return;
      append_circle(b, s, width / 2.0);
      auto path = b.finish();
      if (!path) return report(1, "a stroke out of range is not drawn");
      object.shape = FillShape{FillRule::non_zero, std::move(*path)};
    } else {
      b.move_to(s.x, s.y);
      if (seg.kind == ResolvedSegment::Kind::arc)
        arc_to_cubics(b, seg.arc, e);
      else
        b.line_to(e.x, e.y);
      auto path = b.finish();
      if (!path) return report(1, "a stroke out of range is not drawn");
      object.shape = StrokeShape{width, std::move(*path)};
    }
    return emit(std::move(object));
  }
  if (zero_length) return flash(a, s);
  // The insert succeeds once per code, so the note appears once however many strokes use the
  // aperture.
  if (!a.is_standard() && hull_noted_.insert(code).second)
    report(0, "D" + std::to_string(code) + " is not a circle; its strokes are drawn as its convex hull swept along");
  if (!check_object_budget(0, a.stored_points)) return;
  // Charged in addition to the outline emitted below, because each such stroke copies the whole
  // aperture to find its hull.
  budget.points += a.stored_points;
  std::vector<Point> points;
  // Placed at the origin so the hull points are plain offsets that can be added to each position
  // along the stroke.
  for (const auto& o : instantiate(a, {0, 0}, Polarity::dark, false)) collect_hull_points(o, points);
  const auto hull = convex_hull(std::move(points));
  if (hull.size() < 3) return;
  const auto along = segment_points(s, e, seg);
  PathBuilder b;
  std::vector<Point> pair;
  // A convex shape moved along a straight line covers exactly the hull of its two end positions.
  // Each chord adds one closed outline to the same path, and the non-zero fill merges their
  // overlaps.
  for (std::size_t k = 0; k + 1 < along.size(); ++k) {
    pair.clear();
    for (const auto& h : hull) {
      pair.push_back({h.x + along[k].x, h.y + along[k].y});
      pair.push_back({h.x + along[k + 1].x, h.y + along[k + 1].y});
    }
    const auto swept = convex_hull(std::move(pair));
    pair = {};
    for (std::size_t q = 0; q < swept.size(); ++q) {
      if (q == 0)
        b.move_to(swept[q].x, swept[q].y);
      else
        b.line_to(swept[q].x, swept[q].y);
    }
    b.close();
  }
  auto path = b.finish();
  if (!path) return report(1, "a stroke out of range is not drawn");
  emit({polarity, FillShape{FillRule::non_zero, std::move(*path)}});
}

void LayerState::add_contour_segment(Point s, Point e, const ResolvedSegment& seg) {
  std::uint64_t added = 0;
  if (seg.kind == ResolvedSegment::Kind::line) added = 1;
  if (seg.kind == ResolvedSegment::Kind::arc) added = 3 * arc_cubic_count(seg.arc);
  // A contour's points are not charged until it is emitted, so the running size is tested each
  // time. A new contour starts at 1 for its opening move; an arc of two cubics then adds 6.
  const std::uint64_t so_far = contour ? contour->points : 1;
  if (!check_object_budget(0, saturating_add(so_far, added))) {
    contour.reset();
    return;
  }
  if (!contour) {
    contour.emplace();
    contour->builder.move_to(s.x, s.y);
    contour->vertices.push_back(s);
    contour->points = 1;
  }
  if (seg.kind == ResolvedSegment::Kind::nothing) return;
  if (seg.kind == ResolvedSegment::Kind::arc) {
    arc_to_cubics(contour->builder, seg.arc, e);
    contour->has_arc = true;
  } else {
    contour->builder.line_to(e.x, e.y);
  }
  contour->points += added;
  auto& v = contour->vertices;
  // Three distinct vertices are all close_contour needs to see, so collecting stops there.
  if (v.size() < 3 && std::find(v.begin(), v.end(), e) == v.end()) v.push_back(e);
}

void LayerState::close_contour() {
  if (!contour) return;
  Contour c = std::move(*contour);
  contour.reset();
  // Straight edges need three distinct vertices to enclose an area, but an arc can do it with two.
  if (!c.has_arc && c.vertices.size() < 3) return;
  c.builder.close();
  auto path = c.builder.finish();
  if (!path) return;
  emit({polarity, FillShape{FillRule::non_zero, std::move(*path)}});
}

void LayerState::close_step_repeat() {
  if (!step_repeat) return;
  StepRepeat sr = std::move(*step_repeat);
  // Must be cleared before the copies are made, or emit would put them back into the
  // step-and-repeat instead of passing them on.
  step_repeat.reset();
  if (sr.objects.empty()) return;
  std::uint64_t points = 0;
  for (const auto& o : sr.objects) points += object_point_count(o);
  // The originals were charged when collected, so only the extra copies are tested: 3 by 2 leaves
  // 5. Both counts must be at least 1, as the subtraction is unsigned.
  const std::uint64_t copies = saturating_mul(sr.x, sr.y) - 1;
  if (!check_object_budget(saturating_mul(sr.objects.size(), copies), saturating_mul(points, copies))) return;
  // Added directly, since going through emit would charge them a second time.
  for (const auto& o : sr.objects) layer.objects.push_back(o);
  for (std::uint64_t i = 0; i < sr.x && !layer.stopped; ++i)
    for (std::uint64_t j = 0; j < sr.y && !layer.stopped; ++j) {
      if (i == 0 && j == 0) continue;
      // Each offset is computed from the origin rather than from the previous copy, so rounding
      // does not build up: index 3 at a spacing of 2.5 is 7.5.
      const float dx = static_cast<float>(static_cast<double>(i) * sr.i);
      const float dy = static_cast<float>(static_cast<double>(j) * sr.j);
      auto shift = [&](double x, double y) {
        return std::pair{static_cast<double>(static_cast<float>(x) + dx), static_cast<double>(static_cast<float>(y) + dy)};
      };
      for (const auto& o : sr.objects)
        if (auto moved = map_object(o, shift, 1.0)) emit(std::move(*moved));
    }
}

}  // namespace tw2::file_metadata::gerber
