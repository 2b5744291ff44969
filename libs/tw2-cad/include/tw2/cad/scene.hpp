#pragma once
// The drawing scene: a flat, resolution-independent list of filled or stroked
// primitives in draw order, built once by a `SceneBuilder` and then rendered
// any number of times. A finished `CadScene` is immutable and may be shared
// read-only between threads; a builder belongs to one producer thread.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tw2/cad/small_vector.hpp"

namespace tw2::cad {

struct Point2 {
  double x = 0;
  double y = 0;
};

struct ContourCommand {
  enum class Kind : std::uint8_t { LineTo = 0, CubicTo = 1 };
  Kind kind = Kind::LineTo;
  // LineTo uses only `end`; CubicTo uses c1, c2 and end.
  Point2 c1, c2, end;

  static ContourCommand line(Point2 p) { return {Kind::LineTo, {}, {}, p}; }
  static ContourCommand cubic(Point2 a, Point2 b, Point2 p) { return {Kind::CubicTo, a, b, p}; }
};

struct Bounds {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  bool empty() const { return !(min_x <= max_x && min_y <= max_y); }
  void add(Point2 p);
  void merge(const Bounds& o);
};

struct Contour {
  std::vector<ContourCommand> commands;
  Point2 start;
  bool closed = false;

  // At least one command and every coordinate (controls included) finite.
  bool drawable() const;
  // Over the finite points only, curves by their own extent rather than
  // their control points; empty when there are none.
  Bounds bounds() const;
};

// (x, y) -> (a*x + c*y + e, b*x + d*y + f).
struct Affine2 {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Affine2 identity() { return {}; }
  static Affine2 translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static Affine2 scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Affine2 rotate(double radians);
  Point2 apply(Point2 p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  Contour apply(const Contour& c) const;
};

// Parent applied after local.
Affine2 compose_affine(const Affine2& parent, const Affine2& local);

enum class StrokeKind : std::uint32_t { DevicePixels = 0, DrawingUnits = 1, Fill = 2 };

struct StrokeSpec {
  StrokeKind kind = StrokeKind::DevicePixels;
  float width = 1.0f;  // ignored for Fill
  // Drawn, blank, drawn... in drawing units; null means solid.
  std::shared_ptr<const std::vector<float>> dash;
  std::uint8_t cap = 0;  // 0 butt, 1 round, 2 square; DrawingUnits strokes only
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct DrawStyle {
  StrokeKind kind = StrokeKind::DevicePixels;
  float width = 1.0f;
  std::shared_ptr<const std::vector<float>> dash;
  std::uint8_t cap = 0;
  std::uint64_t entity_handle = 0;
  std::uint16_t layer_id = 0;
  bool erase = false;  // only accepted inside an opacity group
  Rgb colour;

  StrokeSpec stroke() const { return {kind, width, dash, cap}; }
};

// The rasteriser's compiled path: verbs with f32 points relative to the
// primitive's origin, so far-away coordinates keep their precision. A single
// segment fits inside the path itself.
struct CompiledPath {
  enum Verb : std::uint8_t { Move = 0, Line = 1, Cubic = 2, Close = 3 };
  SmallVector<std::uint8_t, 8> verbs;
  SmallVector<float, 4> points;  // x, y pairs: 1 per Move/Line, 3 per Cubic
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;

  std::size_t point_count() const { return points.size() / 2; }
};

struct ScenePrimitive {
  CompiledPath path;
  StrokeSpec stroke;
  Point2 origin;
  Bounds bounds;  // stroke width not included
  std::uint64_t entity_handle = 0;
  std::uint16_t group_id = 0;  // 0: no group, else 1-based group index
  std::uint16_t layer_id = 0;
  std::uint8_t erase = 0;
  Rgb colour;
};

struct OpacityGroup {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  float opacity = 1.0f;
};

struct CadScene {
  std::vector<ScenePrimitive> primitives;
  std::vector<std::string> layer_names;
  std::vector<OpacityGroup> groups;
  Bounds bounds;
  Rgb background{255, 255, 255};
};

class SceneBuilder {
 public:
  // Primitive budget `budget`; points budget 4 * budget (saturating).
  explicit SceneBuilder(std::uint64_t budget);
  // Room for `primitives` primitives, so that a large drawing is not copied as it grows.
  void reserve(std::uint64_t primitives);

  // Closes an open group first. After 65535 recorded groups no more open.
  void begin_opacity_group(float opacity);
  // Records the open group only when it received a primitive.
  void end_opacity_group();
  // Case-insensitive (ASCII) layer table; ids saturate at 65535.
  std::uint16_t layer_id(std::string_view name);
  // Ignored unless finite and min <= max on both axes.
  void extend_bounds(double min_x, double min_y, double max_x, double max_y);

  // Adds at most one primitive holding every drawable contour. Callers learn
  // the outcome by comparing `primitive_count()` and `stopped()` around it.
  void add_contours(const std::vector<Contour>& contours, const DrawStyle& style, const StrokeSpec& stroke);
  void add_stroked_contours(const std::vector<Contour>& contours, const DrawStyle& style) {
    add_contours(contours, style, style.stroke());
  }
  // `add_contours` of the one open contour a -> b, without building it: the
  // line is by far the commonest primitive of a drawing.
  void add_segment(Point2 a, Point2 b, const DrawStyle& style, const StrokeSpec& stroke);

  std::size_t primitive_count() const { return primitives_.size(); }
  // Set once a budget is exhausted; stays set.
  bool stopped() const { return stopped_; }
  // Sets the stop flag: a producer found that what it would add passes the
  // points budget, and adds nothing rather than build it first.
  void stop() { stopped_ = true; }
  // Path points the points budget still admits; 0 once stopped.
  std::uint64_t points_left() const { return stopped_ || points_ >= points_budget_ ? 0 : points_budget_ - points_; }
  const Bounds& bounds() const { return bounds_; }
  void set_background(Rgb c) { background_ = c; }

  CadScene finish_scene() &&;

 private:
  std::vector<ScenePrimitive> primitives_;
  std::vector<std::string> layer_names_;
  std::vector<OpacityGroup> groups_;
  std::unordered_map<std::string, std::uint16_t> layer_keys_;
  std::string last_layer_name_;  // as asked for last, with its id
  std::uint16_t last_layer_id_ = 0;
  bool has_last_layer_ = false;
  std::uint16_t new_layer_id(std::string_view name);
  bool group_open_ = false;
  std::uint32_t group_first_ = 0;
  float group_opacity_ = 1.0f;
  Bounds bounds_;
  std::uint64_t budget_;
  std::uint64_t points_budget_;
  std::uint64_t points_ = 0;
  bool stopped_ = false;
  // Whether the primitive budget lets one more primitive in (sets the stop flag when not).
  bool admit();
  // Appends `prim` and finishes it.
  void append(ScenePrimitive&& prim, const DrawStyle& style, const StrokeSpec& stroke);
  // Everything after the path of a listed primitive: bounds, budgets and paint.
  void finish(ScenePrimitive& prim, const DrawStyle& style, const StrokeSpec& stroke);
  Rgb background_{255, 255, 255};
};

}  // namespace tw2::cad
