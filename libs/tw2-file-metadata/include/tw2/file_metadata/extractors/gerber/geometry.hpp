#pragma once
// Plane geometry of Gerber drawing: the aperture transform, circular
// segments in their quadrant modes, arcs as cubics, convex hulls. Millimetres
// in double precision.

#include <functional>
#include <utility>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/draw_object.hpp"

namespace tw2::file_metadata::gerber {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// LR, LS, LM: applied around the aperture's own origin.
struct ApertureTransform {
  double rotation = 0;  // degrees, counter-clockwise
  double scale = 1;
  bool mirror_x = false;
  bool mirror_y = false;
};

// Sine and cosine of `degrees`, exact at whole multiples of 90.
std::pair<double, double> sincos_degrees(double degrees);
Point transform_point(const ApertureTransform& t, Point origin, Point local);
// `p` turned counter-clockwise by `degrees` around the origin.
Point rotate_point(Point p, double degrees);

// Control-point factor of a quarter circle.
inline constexpr double kQuarterCircleFactor = 0.5522847498307935;
// A full circle: move to centre + (r, 0), four counter-clockwise quarters, close.
void append_circle(PathBuilder& builder, Point centre, double radius);

// Arc of radius `r` around `c` from `a0` to `a1` degrees (negative turn:
// clockwise) as cubics of at most 90 degrees; every point goes through
// `place` first. The builder must hold a current point at the arc's start.
void append_arc_degrees(PathBuilder& builder, Point c, double r, double a0, double a1,
                        const std::function<Point(Point)>& place);

enum class Interpolation : std::uint8_t { linear, clockwise, counter_clockwise };
enum class QuadrantMode : std::uint8_t { not_set, single, multi };

struct Arc {
  Point centre;
  double start_radius = 0;
  double end_radius = 0;
  double start_angle = 0;  // radians
  double sweep = 0;        // radians, counter-clockwise positive, |sweep| <= 2 pi
};

struct ResolvedSegment {
  enum class Kind : std::uint8_t { line, nothing, arc };
  Kind kind = Kind::line;
  Arc arc;
  // "an arc centre that does not fit its end points; drawn best effort"
  bool misfit = false;
};

// The segment from `s` to `e` with centre offsets `i`, `j`. `same_units`:
// s and e are equal as whole last-digit units. `tolerance`: one last-digit
// unit of the X axis in millimetres (used when no quadrant mode is set).
ResolvedSegment resolve_arc(Point s, Point e, double i, double j, Interpolation interpolation, QuadrantMode mode,
                            bool same_units, double tolerance);

// Number of cubics `arc_to_cubics` appends.
std::size_t arc_cubic_count(const Arc& arc);
// Appends the arc as cubics, the last ending exactly at `end`.
void arc_to_cubics(PathBuilder& builder, const Arc& arc, Point end);

// Monotone-chain hull; non-finite points removed. Fewer than three distinct
// points come back as they were (after removal, sorting and de-duplication).
std::vector<Point> convex_hull(std::vector<Point> points);

}  // namespace tw2::file_metadata::gerber
