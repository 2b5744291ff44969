/*
 * Cuts textured triangles down to the part inside a polygon. The constructor splits the polygon
 * into counter-clockwise triangles, and clip() cuts each triangle of a command against each of
 * these pieces and replaces the command's geometry with the results. Both stages read inside and
 * outside from the sign of cross(), so windings are put right first. A polygon of fewer than three
 * points leaves no pieces, and clip() then empties the command.
 */
#include "spine_clipping.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>

namespace tw2::thumb_worker {
namespace {

struct Point {
  float x, y;
};

// Twice the signed area of the triangle: positive when a, b, c turn counter-clockwise with y up,
// zero when they lie on a line. (0,0), (2,0), (0,2) gives 4.
float cross(Point a, Point b, Point c) { return (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y); }

// Expects a, b, c counter-clockwise. Points on an edge count as inside, so a corner that merely
// touches a candidate ear blocks it.
bool inside_triangle(Point p, Point a, Point b, Point c) {
  return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
}

// Ear clipping of a simple polygon given counter-clockwise.
std::vector<std::array<float, 6>> triangulate(std::vector<Point> poly) {
  std::vector<std::array<float, 6>> out;
  std::size_t guard = 0;
  while (poly.size() > 3 && guard++ < 10000) {
    bool cut = false;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      Point a = poly[(i + poly.size() - 1) % poly.size()], b = poly[i], c = poly[(i + 1) % poly.size()];
      if (cross(a, b, c) <= 0) continue;  // reflex or flat corner
      bool blocked = false;
      for (std::size_t j = 0; j < poly.size() && !blocked; ++j) {
        // The ear's own corners lie on its edges and would always block it.
        if (j == i || j == (i + 1) % poly.size() || j == (i + poly.size() - 1) % poly.size()) continue;
        blocked = inside_triangle(poly[j], a, b, c);
      }
      if (blocked) continue;
      out.push_back({a.x, a.y, b.x, b.y, c.x, c.y});
      // Cutting off the tip leaves a polygon with one corner fewer, whose neighbours have changed,
      // so the search starts again.
      poly.erase(poly.begin() + static_cast<std::ptrdiff_t>(i));
      cut = true;
      break;
    }
    if (!cut) break;  // not simple: keep what was found
  }
  if (poly.size() == 3 && cross(poly[0], poly[1], poly[2]) > 0)
    out.push_back({poly[0].x, poly[0].y, poly[1].x, poly[1].y, poly[2].x, poly[2].y});
  return out;
}

struct ClipVertex {
  float x, y, u, v;
};

// Sutherland-Hodgman against one counter-clockwise triangle.
std::vector<ClipVertex> clip_to(const std::vector<ClipVertex>& subject, const std::array<float, 6>& tri) {
  std::vector<ClipVertex> current = subject;
  for (int e = 0; e < 3 && !current.empty(); ++e) {
    // The remainder wraps the last edge: for e = 2 it runs from values 4 and 5 back to 0 and 1.
    Point a{tri[e * 2], tri[e * 2 + 1]}, b{tri[(e * 2 + 2) % 6], tri[(e * 2 + 3) % 6]};
    std::vector<ClipVertex> next;
    for (std::size_t i = 0; i < current.size(); ++i) {
      const ClipVertex& p = current[i];
      const ClipVertex& q = current[(i + 1) % current.size()];
      float dp = cross(a, b, {p.x, p.y}), dq = cross(a, b, {q.x, q.y});
      if (dp >= 0) next.push_back(p);
      if ((dp >= 0) != (dq >= 0)) {
        // One of dp and dq is negative and the other is not, so the divisor is never zero. With dp
        // = 3 and dq = -1, t is 0.75; using it for u and v too keeps the texture in place.
        float t = dp / (dp - dq);
        next.push_back({p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t, p.u + (q.u - p.u) * t, p.v + (q.v - p.v) * t});
      }
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

SpineClipper::SpineClipper(const std::vector<float>& polygon) {
  std::vector<Point> points;
  for (std::size_t i = 0; i + 1 < polygon.size(); i += 2) points.push_back({polygon[i], polygon[i + 1]});
  if (points.size() < 3) return;
  double area = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    const Point& q = points[(i + 1) % points.size()];
    area += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
  }
  // The sum is twice the signed area, and a negative one means clockwise, in which triangulate()
  // would take convex corners for reflex ones.
  if (area < 0) std::reverse(points.begin(), points.end());
  pieces_ = triangulate(std::move(points));
}

void SpineClipper::clip(RenderCommand& cmd) const {
  RenderCommand clipped;
  // Every new vertex takes the command's first colour, or opaque white when there is none.
  std::uint32_t color = cmd.colors.empty() ? 0xFFFFFFFFu : cmd.colors.front();
  const std::size_t count = cmd.positions.size() / 2;
  for (std::size_t t = 0; t + 3 <= cmd.indices.size(); t += 3) {
    std::vector<ClipVertex> triangle;
    for (int k = 0; k < 3; ++k) {
      std::size_t i = cmd.indices[t + static_cast<std::size_t>(k)];
      // One index past the vertices drops its whole triangle through the size check below.
      if (i >= count) break;
      triangle.push_back({cmd.positions[i * 2], cmd.positions[i * 2 + 1], cmd.uvs[i * 2], cmd.uvs[i * 2 + 1]});
    }
    if (triangle.size() != 3) continue;
    // Keep the subject counter-clockwise too; the rasteriser fills both windings.
    if (cross({triangle[0].x, triangle[0].y}, {triangle[1].x, triangle[1].y}, {triangle[2].x, triangle[2].y}) < 0)
      std::swap(triangle[1], triangle[2]);
    for (const auto& piece : pieces_) {
      std::vector<ClipVertex> part = clip_to(triangle, piece);
      // Indices have 16 bits, so a part that would take the total past 65535 vertices is left out;
      // smaller parts may still fit.
      if (part.size() < 3 || clipped.positions.size() / 2 + part.size() > 65535) continue;
      auto base = static_cast<std::uint16_t>(clipped.positions.size() / 2);
      for (const auto& v : part) {
        clipped.positions.insert(clipped.positions.end(), {v.x, v.y});
        clipped.uvs.insert(clipped.uvs.end(), {v.u, v.v});
        clipped.colors.push_back(color);
      }
      // A triangle cut by a triangle is convex, so a fan from its first corner covers it: five
      // corners give 0-1-2, 0-2-3 and 0-3-4.
      for (std::size_t k = 1; k + 1 < part.size(); ++k)
        clipped.indices.insert(clipped.indices.end(), {base, static_cast<std::uint16_t>(base + k),
                                                       static_cast<std::uint16_t>(base + k + 1)});
    }
  }
  cmd.positions = std::move(clipped.positions);
  cmd.uvs = std::move(clipped.uvs);
  cmd.colors = std::move(clipped.colors);
  cmd.indices = std::move(clipped.indices);
}

}  // namespace tw2::thumb_worker
