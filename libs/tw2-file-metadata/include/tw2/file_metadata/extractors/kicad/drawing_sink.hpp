#pragma once
// The drawing interface of the electronics drawers (KiCad schematics and
// boards, EAGLE sheets) and the work budget every implementation shares: a
// drawing too complex for a picture overflows the same way whichever sink
// receives it. Not thread-safe: one drawer owns a sink.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::file_metadata::kicad {

inline constexpr std::uint64_t kDrawingBudget = 3'000'000;

// Alpha 0..1 (clamped when written; non-finite counts as 1), then RGB bytes.
struct DrawColor {
  double alpha = 1;
  std::uint8_t r = 0, g = 0, b = 0;
};
struct Stroke {
  double width = 0;  // drawing units
  DrawColor color;
};
using StrokeStyle = std::optional<Stroke>;
using FillStyle = std::optional<DrawColor>;

struct TextStyle {
  std::optional<double> line_spacing;  // factor; absent means 1.62
  double size = 0;                     // text height in drawing units
  double width = 0;                    // character width; > 0 stretches by width / size
  DrawColor color;
  double angle = 0;  // degrees, counter-clockwise as seen
  bool bold = false, italic = false, mirrored = false;
  std::uint8_t h_justify = 0;  // 0 left, 1 centre, 2 right
  std::uint8_t v_justify = 0;  // 0 top, 1 centre, 2 bottom
};

struct DrawPoint {
  double x = 0, y = 0;
};

// Units used against a limit; once overflowed it stays so. With
// `count_only`, drawing charges the budget without producing output.
class WorkBudget {
 public:
  explicit WorkBudget(std::uint64_t limit = kDrawingBudget) : limit_(limit) {}
  bool overflowed() const { return overflow_; }
  std::uint64_t used() const { return used_; }
  std::uint64_t remaining() const { return overflow_ ? 0 : limit_ - used_; }
  bool check(std::uint64_t n);
  bool take_unit();
  bool take(std::uint64_t n);
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  bool count_only = false;

 private:
  std::uint64_t used_ = 0;
  std::uint64_t limit_;
  bool overflow_ = false;
};

class DrawingSink {
 public:
  virtual ~DrawingSink() = default;

  bool overflowed() const { return budget_.overflowed(); }
  std::uint64_t used_budget() const { return budget_.used(); }
  std::uint64_t remaining_budget() const { return budget_.remaining(); }
  bool check_budget(std::uint64_t n) { return budget_.check(n); }
  bool take_budget_unit() { return budget_.take_unit(); }
  bool take_budget(std::uint64_t n) { return budget_.take(n); }
  WorkBudget& budget() { return budget_; }

  // Dash array from a line style (see dash_pattern_for_line_style).
  virtual void set_dash(std::uint8_t line_style, double stroke_width) = 0;
  virtual void clear_dash() = 0;
  // Clamped to the last layer.
  virtual void select_layer(std::size_t index) = 0;
  virtual void line(double x1, double y1, double x2, double y2, double width, const DrawColor& color) = 0;
  virtual void polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                        const FillStyle& fill) = 0;
  virtual void circle(double cx, double cy, double radius, const StrokeStyle& stroke, const FillStyle& fill) = 0;
  virtual void path(std::string_view svg_path, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd) = 0;
  virtual void text(std::string_view text, const TextStyle& style, double x, double y) = 0;
  virtual void image(std::string_view mime, std::string_view base64, std::uint64_t size_figure, double x, double y,
                     double width, double height) = 0;
  virtual void begin_opacity_group(double opacity) = 0;
  virtual void end_opacity_group() = 0;

 protected:
  WorkBudget budget_;
};

// Shared costs: 60 per character other than line feed plus 80 per line
// (saturating).
std::uint64_t text_budget_cost(std::string_view text);
// 8 plus one per point (saturating).
std::uint64_t polyline_budget_cost(std::size_t points);
// Fill work beyond which a filled polygon is refused as too complex: edge
// pairs the crossing estimate looks at plus the crossings it finds.
inline constexpr std::uint64_t kFillWorkLimit = 4'000'000;
// The cost of a polyline: that of its points, or more than any budget (the
// drawing overflows) for a filled one whose edges cross so often that
// filling it would take scan conversion and extents quadratic in its
// points (300,000 random points: minutes). Bounded: the estimate stops once
// it passes kFillWorkLimit.
std::uint64_t polyline_budget_cost(const std::vector<DrawPoint>& points, bool closed, bool filled);
// The estimate: edges are put into a grid of about one cell per edge, and
// the pairs sharing a cell are tested; gives a value above `limit` as soon
// as the work passes it.
std::uint64_t polygon_crossing_work(const std::vector<DrawPoint>& points, bool closed, std::uint64_t limit);
// 8 plus one per command letter other than Z; nothing for a blank path,
// which is not drawn.
std::optional<std::uint64_t> path_budget_cost(std::string_view svg_path);
// An image is drawn only with a finite place, a positive size, a MIME type
// of letters, digits and "/+-." and Base64 text.
bool image_arguments_valid(std::string_view mime, std::string_view base64, double x, double y, double width,
                           double height);
// Baselines of `lines` lines for a size, spacing and vertical justification.
std::vector<double> line_baselines(std::size_t lines, double size, std::optional<double> spacing, std::uint8_t v_justify);
// Dash lengths of a line style (0/1 solid, 2 dash, 3 dot, 4 dash-dot, 5+
// dash-dot-dot); nothing for solid styles or a width that is not positive.
std::optional<std::vector<double>> dash_pattern_for_line_style(std::uint8_t style, double width);

// Arc helpers shared by the drawers.
struct CircleArc {
  DrawPoint centre;
  double radius = 0;
  double start_angle = 0;  // radians
  double sweep = 0;
};
std::optional<CircleArc> circle_through_three_points(DrawPoint a, DrawPoint m, DrawPoint b);
// "M.. A.." through the three points, or "M.. L.." when they are collinear.
std::string arc_svg_path(DrawPoint a, DrawPoint m, DrawPoint b);
std::vector<DrawPoint> arc_to_polyline(DrawPoint a, DrawPoint m, DrawPoint b, int segments_per_quarter);
std::optional<DrawPoint> arc_midpoint_from_angle(DrawPoint a, DrawPoint b, double degrees);

}  // namespace tw2::file_metadata::kicad
