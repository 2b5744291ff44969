#pragma once
// What a Gerber layer (or a drill file) draws, in millimetres with y up:
// filled paths, stroked paths and groups of painting/erasing fills, each
// dark or clear. Paths hold single-precision points.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tw2::file_metadata::gerber {

enum class PathVerb : std::uint8_t { move, line, cubic, close };

struct PathPoint {
  float x = 0;
  float y = 0;
  bool operator==(const PathPoint&) const = default;
};

// Segments, their points (one per move/line, three per cubic) and bounds.
struct Path {
  std::vector<PathVerb> verbs;
  std::vector<PathPoint> points;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Builds a Path from double-precision points. `finish` refuses a path with
// no segment after its first point, or with a point or an extent that is not
// finite in single precision.
class PathBuilder {
 public:
  void move_to(double x, double y);
  void line_to(double x, double y);
  void cubic_to(double x1, double y1, double x2, double y2, double x, double y);
  void close();
  std::optional<Path> finish();
  std::size_t point_count() const { return path_.points.size(); }

 private:
  void push(double x, double y);
  Path path_;
  bool finite_ = true;
};

enum class Polarity : std::uint8_t { dark = 0, clear = 1 };
enum class FillRule : std::uint8_t { non_zero = 0, even_odd = 1 };

struct FillShape {
  FillRule rule = FillRule::non_zero;
  Path path;
};
struct StrokeShape {
  float width = 0;  // millimetres; round caps and joins
  Path path;
};
struct GroupChild {
  bool paints = true;  // false: erases inside the group
  FillShape fill;
};
struct GroupShape {
  std::vector<GroupChild> children;
};

struct DrawObject {
  Polarity polarity = Polarity::dark;
  std::variant<FillShape, StrokeShape, GroupShape> shape;
};

// Points stored with the object's paths (a group: all its children).
std::uint64_t object_point_count(const DrawObject& object);

// `path` with every point mapped by `fn(x, y) -> (x, y)` in double precision;
// nothing when a mapped point or the extent is not finite in single precision.
template <typename Fn>
std::optional<Path> map_path(const Path& path, Fn&& fn) {
  PathBuilder builder;
  std::size_t p = 0;
  auto at = [&](std::size_t k) { return fn(static_cast<double>(path.points[k].x), static_cast<double>(path.points[k].y)); };
  for (PathVerb verb : path.verbs) {
    switch (verb) {
      case PathVerb::move: {
        auto [x, y] = at(p++);
        builder.move_to(x, y);
        break;
      }
      case PathVerb::line: {
        auto [x, y] = at(p++);
        builder.line_to(x, y);
        break;
      }
      case PathVerb::cubic: {
        auto [x1, y1] = at(p);
        auto [x2, y2] = at(p + 1);
        auto [x3, y3] = at(p + 2);
        p += 3;
        builder.cubic_to(x1, y1, x2, y2, x3, y3);
        break;
      }
      case PathVerb::close: builder.close(); break;
    }
  }
  return builder.finish();
}

}  // namespace tw2::file_metadata::gerber
