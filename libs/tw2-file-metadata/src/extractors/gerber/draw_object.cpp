/*
 * Collects moves, lines and curves as a verb list and a point list, then finish() checks them,
 * adds the bounding box and empties the builder for reuse. A move or line owns one point, a cubic
 * three and a close none, so both lists must change together.
 */
#include "tw2/file_metadata/extractors/gerber/draw_object.hpp"

#include <algorithm>
#include <cmath>

namespace tw2::file_metadata::gerber {

void PathBuilder::push(double x, double y) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  // Tested after narrowing, since a finite double such as 1e39 becomes infinite as a float.
  if (!std::isfinite(fx) || !std::isfinite(fy)) finite_ = false;
  path_.points.push_back({fx, fy});
}

void PathBuilder::move_to(double x, double y) {
  // A move right after a move replaces it: the first has no segment.
  if (!path_.verbs.empty() && path_.verbs.back() == PathVerb::move) {
    path_.verbs.pop_back();
    path_.points.pop_back();
  }
  path_.verbs.push_back(PathVerb::move);
  push(x, y);
}

void PathBuilder::line_to(double x, double y) {
  if (path_.verbs.empty()) move_to(x, y);
  path_.verbs.push_back(PathVerb::line);
  push(x, y);
}

void PathBuilder::cubic_to(double x1, double y1, double x2, double y2, double x, double y) {
  // A curve without a start begins at its own first control point.
  if (path_.verbs.empty()) move_to(x1, y1);
  path_.verbs.push_back(PathVerb::cubic);
  push(x1, y1);
  push(x2, y2);
  push(x, y);
}

void PathBuilder::close() {
  if (!path_.verbs.empty() && path_.verbs.back() != PathVerb::close) path_.verbs.push_back(PathVerb::close);
}

std::optional<Path> PathBuilder::finish() {
  Path out = std::move(path_);
  path_ = Path{};
  const bool finite = finite_;
  // Reset before the checks, so a refused path does not spoil the next one.
  finite_ = true;
  if (out.verbs.size() <= 1 || !finite) return std::nullopt;
  out.min_x = out.max_x = out.points[0].x;
  out.min_y = out.max_y = out.points[0].y;
  for (const auto& p : out.points) {
    out.min_x = std::min(out.min_x, p.x);
    out.max_x = std::max(out.max_x, p.x);
    out.min_y = std::min(out.min_y, p.y);
    out.max_y = std::max(out.max_y, p.y);
  }
  // Finite bounds can still have an infinite extent, as from -3e38 to 3e38.
  if (!std::isfinite(out.max_x - out.min_x) || !std::isfinite(out.max_y - out.min_y)) return std::nullopt;
  return out;
}

std::uint64_t object_point_count(const DrawObject& object) {
  if (auto* fill = std::get_if<FillShape>(&object.shape)) return fill->path.points.size();
  if (auto* stroke = std::get_if<StrokeShape>(&object.shape)) return stroke->path.points.size();
  std::uint64_t sum = 0;
  for (const auto& child : std::get<GroupShape>(object.shape).children) sum += child.fill.path.points.size();
  return sum;
}

}  // namespace tw2::file_metadata::gerber
