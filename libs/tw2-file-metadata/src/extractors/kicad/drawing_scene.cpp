/*
 * Records drawing calls as layered fill and stroke entries and turns them into a CAD scene. Each
 * DrawingScene call checks its input, charges the budget, flips y and appends entries to the
 * selected layer; dash pattern and layer selection act on the calls that follow them. SVG path
 * text goes through PathReader and parse_path to become contours. finish_drawing_scene comes last:
 * it replays the layers in order into a scene builder, blending colours with the background, and
 * reports a drawing that is empty or too complex as an error.
 */
#include "tw2/file_metadata/extractors/kicad/drawing_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "../gerber/text_format.hpp"
#include "tw2/cad/geometry.hpp"
#include "tw2/cad/text/layout.hpp"

namespace tw2::file_metadata::kicad {

namespace {

using cad::Contour;
using cad::ContourCommand;
using cad::Point2;

constexpr double kItalicSlant = 0.20944;  // 12 degrees
// Used only to choose how finely signed_area splits curves; it does not alter the contours that
// are drawn.
constexpr double kFlattenTolerance = 0.01;

bool finite(double v) { return std::isfinite(v); }
bool positive(double v) { return v > 0 && std::isfinite(v); }

// Drawers draw with y down; the CAD scene has y up.
Point2 flip(double x, double y) { return {x, -y}; }

// Needs at least one point, as it reads the front without checking. Closing is a flag, so the
// start point is not repeated.
Contour open_contour(const std::vector<Point2>& points, bool closed) {
  Contour c;
  c.start = points.front();
  for (std::size_t k = 1; k < points.size(); ++k) c.commands.push_back(ContourCommand::line(points[k]));
  c.closed = closed;
  return c;
}

// Signed area of the contour's flattening (cubics split until each piece's
// control polygon is within the tolerance of its chord).
double signed_area(const Contour& c) {
  std::vector<Point2> pts{c.start};
  Point2 at = c.start;
  for (const auto& cmd : c.commands) {
    if (cmd.kind == ContourCommand::Kind::CubicTo) {
      const double span = std::hypot(cmd.c1.x - at.x, cmd.c1.y - at.y) + std::hypot(cmd.c2.x - cmd.c1.x, cmd.c2.y - cmd.c1.y) +
                          std::hypot(cmd.end.x - cmd.c2.x, cmd.end.y - cmd.c2.y);
      // The piece count grows with the square root of the control polygon's length: length 1 gives
      // 10 pieces, and from about 655 on the cap of 256 holds.
      const int n = static_cast<int>(std::clamp(std::ceil(std::sqrt(span / kFlattenTolerance)), 1.0, 256.0));
      for (int i = 1; i <= n; ++i) {
        const double t = double(i) / n, u = 1 - t;
        const double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
        pts.push_back({a * at.x + b * cmd.c1.x + d * cmd.c2.x + e * cmd.end.x,
                       a * at.y + b * cmd.c1.y + d * cmd.c2.y + e * cmd.end.y});
      }
    } else {
      pts.push_back(cmd.end);
    }
    at = cmd.end;
  }
  double area = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const Point2& p = pts[k];
    // The index wraps round to the first point, so an open contour is measured as if it were
    // closed. With y up, a positive area means counter-clockwise.
    const Point2& q = pts[(k + 1) % pts.size()];
    area += p.x * q.y - q.x * p.y;
  }
  return area / 2;
}

// Full circle as four quarter arcs.
Contour circle_contour(Point2 centre, double r) {
  Contour c = cad::arc_to_cubics(centre, {r, 0}, {0, r}, 0, 2 * std::numbers::pi);
  c.closed = true;
  return c;
}

// The path text's number after `pos`: optional sign, digits and at most one
// decimal point; separators are white space and commas.
class PathReader {
 public:
  explicit PathReader(std::string_view d) : d_(d) {}
  // The cast matters because isspace is undefined for negative char values, which bytes above 127
  // can have.
  void skip_separators() {
    while (pos_ < d_.size() && (d_[pos_] == ',' || std::isspace(static_cast<unsigned char>(d_[pos_])))) ++pos_;
  }
  bool at_end() {
    skip_separators();
    return pos_ >= d_.size();
  }
  bool at_number() {
    skip_separators();
    if (pos_ >= d_.size()) return false;
    const char c = d_[pos_];
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
  }
  // Takes one character without a bounds check, so at_end() must have returned false just before.
  char command() { return d_[pos_++]; }
  // Stops at the first character that cannot continue the number, so "10-5" reads as 10 and -5,
  // and "1.5.2" as 1.5 and .2. Exponents are not read. A failed read does not restore the
  // position, so the caller has to give up on the path.
  std::optional<double> number() {
    if (!at_number()) return std::nullopt;
    const std::size_t start = pos_;
    if (d_[pos_] == '-' || d_[pos_] == '+') ++pos_;
    bool digits = false, point = false;
    while (pos_ < d_.size()) {
      const char c = d_[pos_];
      if (c >= '0' && c <= '9') digits = true;
      else if (c == '.' && !point) point = true;
      else break;
      ++pos_;
    }
    if (!digits) return std::nullopt;
    double v = gerber::plain_decimal(d_.substr(start, pos_ - start));
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

// SVG elliptical arc from `from` to `to` (y down) as cubics appended to `c`
// (y up), by the endpoint-to-centre conversion of the SVG rules.
void append_arc(Contour& c, Point2 from, double rx, double ry, double phi_deg, bool large, bool sweep, Point2 to) {
  if (from.x == to.x && from.y == to.y) return;
  rx = std::abs(rx), ry = std::abs(ry);
  // An arc with a zero radius degenerates to a straight line, which also avoids the divisions by
  // the radii below.
  if (rx == 0 || ry == 0) {
    c.commands.push_back(ContourCommand::line(flip(to.x, to.y)));
    return;
  }
  const double phi = phi_deg * std::numbers::pi / 180, cp = std::cos(phi), sp = std::sin(phi);
  const double dx = (from.x - to.x) / 2, dy = (from.y - to.y) / 2;
  const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
  const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  // Radii too small to join the ends are scaled up evenly. With both radii 1 and ends 4 apart,
  // lambda is 4 and the radii become 2.
  if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double k = den > 0 ? std::sqrt(std::max(num, 0.0) / den) : 0;
  // Two centres fit the same ends and radii; the two flags together choose the side.
  if (large == sweep) k = -k;
  const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
  const double cx = cp * cx1 - sp * cy1 + (from.x + to.x) / 2, cy = sp * cx1 + cp * cy1 + (from.y + to.y) / 2;
  auto angle = [](double ux, double uy, double vx, double vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); };
  const double t1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double dt = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  // The angle comes back between minus and plus half a turn, so a full turn is added or taken off
  // where its sign disagrees with the sweep direction.
  if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
  if (sweep && dt < 0) dt += 2 * std::numbers::pi;
  // P(t) = centre + a cos t + b sin t, all in y-down terms, then flipped.
  const Contour arc = cad::arc_to_cubics({cx, -cy}, {rx * cp, -rx * sp}, {-ry * sp, -ry * cp}, t1, dt);
  // Only the commands are copied, because the contour already stands at the arc's start.
  for (const auto& cmd : arc.commands) c.commands.push_back(cmd);
}

// Reads absolute M, L, C, A and Z commands, with numbers that repeat the previous command. "M 0 0
// 10 0 10 10 Z" gives one closed contour from (0,0) through (10,0) to (10,-10). At anything
// unknown or malformed it stops and returns what was complete up to there.
std::vector<Contour> parse_path(std::string_view d) {
  std::vector<Contour> out;
  PathReader r(d);
  std::optional<Contour> current;
  Point2 at{}, start{};  // y down
  // A contour with no commands, such as a lone move, is dropped here.
  auto finish = [&] {
    if (current && !current->commands.empty()) out.push_back(std::move(*current));
    current.reset();
  };
  char cmd = 0;
  while (!r.at_end()) {
    if (!r.at_number()) cmd = r.command();
    else if (cmd == 0 || cmd == 'Z') break;  // numbers with no command to repeat
    if (cmd == 'Z') {
      if (current) current->closed = true;
      finish();
      // After Z the pen is back at the subpath's start, so a following line or curve without M
      // opens a new contour there.
      at = start;
      continue;
    }
    if (cmd == 'M' || cmd == 'L') {
      auto x = r.number(), y = r.number();
      if (!x || !y) break;
      if (cmd == 'M') {
        finish();
        current = Contour{};
        current->start = flip(*x, *y);
        start = {*x, *y};
        cmd = 'L';  // further pairs are lines
      } else {
        if (!current) {
          current = Contour{};
          current->start = flip(at.x, at.y);
        }
        current->commands.push_back(ContourCommand::line(flip(*x, *y)));
      }
      at = {*x, *y};
      continue;
    }
    if (cmd == 'C' || cmd == 'A') {
      double v[7];
      const int count = cmd == 'C' ? 6 : 7;
      for (int k = 0; k < count; ++k)
        if (auto n = r.number()) v[k] = *n;
        else return finish(), out;
      // A curve that is cut short returns above before this point, so it neither opens a contour
      // nor adds a partial curve.
      if (!current) {
        current = Contour{};
        current->start = flip(at.x, at.y);
      }
      if (cmd == 'C')
        current->commands.push_back(ContourCommand::cubic(flip(v[0], v[1]), flip(v[2], v[3]), flip(v[4], v[5])));
      else
        append_arc(*current, at, v[0], v[1], v[2], v[3] != 0, v[4] != 0, {v[5], v[6]});
      at = {v[count - 2], v[count - 1]};
      continue;
    }
    break;  // a command this reader does not know
  }
  finish();
  return out;
}

// The result has no alpha, so transparency is worked into the colour against the page background,
// not against shapes beneath. Black with alpha 0.5 on white gives 128 in each channel. A
// non-finite alpha counts as opaque.
cad::Rgb blended(const DrawColor& c, const DrawColor& background) {
  const double a = std::isfinite(c.alpha) ? std::clamp(c.alpha, 0.0, 1.0) : 1.0;
  auto mix = [&](std::uint8_t v, std::uint8_t bg) {
    return static_cast<std::uint8_t>(std::min(255.0, std::round(a * v + (1 - a) * bg)));
  };
  return {mix(c.r, background.r), mix(c.g, background.g), mix(c.b, background.b)};
}

}  // namespace

// Sorts contours into outlines with their holes by orientation. The first contour with an area
// sets the outer direction, and later ones turning the other way join the latest group. Areas 100,
// -20 and 50 give two groups, the first with one hole. The result therefore depends on holes
// following their outline. Contours without area get a group of their own.
std::vector<std::vector<Contour>> group_even_odd(std::vector<Contour> contours) {
  std::vector<std::vector<Contour>> groups;
  int outer = 0;  // sign of the outer orientation, once known
  for (auto& c : contours) {
    const double area = signed_area(c);
    const int sign = area > 0 ? 1 : area < 0 ? -1 : 0;
    if (outer == 0 && sign != 0) outer = sign;
    if (!groups.empty() && sign != 0 && sign == -outer) groups.back().push_back(std::move(c));
    else groups.push_back({std::move(c)});
  }
  return groups;
}

// At least one layer exists, so current_ can be a valid index and the subtraction in select_layer
// cannot wrap below zero.
DrawingScene::DrawingScene(std::size_t layers) : layers_(std::max<std::size_t>(layers, 1)) {}

void DrawingScene::set_dash(std::uint8_t style, double width) {
  auto pattern = dash_pattern_for_line_style(style, width);
  if (!pattern) {
    dash_.reset();
    return;
  }
  // A fresh vector is made on each change, so strokes recorded earlier keep the pattern they
  // share.
  auto dash = std::make_shared<std::vector<float>>();
  for (double v : *pattern) dash->push_back(static_cast<float>(v));
  dash_ = std::move(dash);
}

// An index past the end selects the last layer: with three layers, 7 becomes 2.
void DrawingScene::select_layer(std::size_t index) { current_ = std::min(index, layers_.size() - 1); }

// Fill entries go in before the stroke, so the outline is handed over after the area it borders.
// All entries of one shape carry the same sequence number. The fill works on copies, because the
// stroke takes over the contours at the end.
void DrawingScene::add_shape(std::vector<Contour> contours, const StrokeStyle& stroke, const FillStyle& fill,
                             bool even_odd) {
  if (contours.empty()) return;
  const std::uint64_t sequence = ++sequence_;
  auto& entries = layers_[current_].entries;
  if (fill) {
    if (even_odd) {
      for (auto& group : group_even_odd(contours))
        entries.push_back({Entry::Kind::Fill, std::move(group), *fill, 0, nullptr, 1, sequence});
    } else {
      entries.push_back({Entry::Kind::Fill, contours, *fill, 0, nullptr, 1, sequence});
    }
  }
  // Width 0 is a hairline; a negative or non-finite width draws no stroke.
  if (stroke && (positive(stroke->width) || stroke->width == 0))
    entries.push_back({Entry::Kind::Stroke, std::move(contours), stroke->color, stroke->width, dash_, 1, sequence});
}

void DrawingScene::line(double x1, double y1, double x2, double y2, double width, const DrawColor& color) {
  if (!finite(x1) || !finite(y1) || !finite(x2) || !finite(y2) || !positive(width)) return;
  // In count-only mode the charge is still made but nothing is stored; the other shape methods
  // follow the same order.
  if (!budget_.take(8) || budget_.count_only) return;
  add_shape({open_contour({flip(x1, y1), flip(x2, y2)}, false)}, Stroke{width, color}, std::nullopt, false);
}

void DrawingScene::polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                            const FillStyle& fill) {
  if (points.empty()) return;
  // A single point is charged like any polyline but draws nothing.
  if (!budget_.take(polyline_budget_cost(points, closed, fill.has_value())) || budget_.count_only || points.size() == 1) return;
  std::vector<Point2> pts;
  pts.reserve(points.size());
  for (const auto& p : points) {
    // One non-finite point drops the whole polyline, since skipping it would join its neighbours
    // with a line that is not in the drawing.
    if (!finite(p.x) || !finite(p.y)) return;
    pts.push_back(flip(p.x, p.y));
  }
  add_shape({open_contour(pts, closed)}, stroke, fill, false);
}

void DrawingScene::circle(double cx, double cy, double r, const StrokeStyle& stroke, const FillStyle& fill) {
  if (!finite(cx) || !finite(cy) || !positive(r)) return;
  if (!budget_.take(8) || budget_.count_only) return;
  add_shape({circle_contour(flip(cx, cy), r)}, stroke, fill, false);
}

void DrawingScene::path(std::string_view d, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd) {
  const auto cost = path_budget_cost(d);
  if (!cost || !budget_.take(*cost) || budget_.count_only) return;
  add_shape(parse_path(d), stroke, fill, even_odd);
}

const cad::LoadedFace* DrawingScene::face() {
  // A failed lookup is remembered as well, so a system without a suitable font is searched once
  // and not for every text.
  if (!face_looked_up_) {
    face_looked_up_ = true;
    face_ = fonts_.resolve_text_font("sans-serif", "");
  }
  return face_.get();
}

// Splits the text at line feeds and lays out each line on its own baseline. The charge comes
// before the style and font checks, so the cost of a text does not depend on the fonts installed.
void DrawingScene::text(std::string_view text, const TextStyle& s, double x, double y) {
  if (text.empty()) return;
  if (!budget_.take(text_budget_cost(text)) || budget_.count_only) return;
  if (!finite(x) || !finite(y) || !positive(s.size) || !finite(s.angle)) return;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    lines.push_back(strip_char(text.substr(start, lf == std::string_view::npos ? lf : lf - start), '\r'));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (!face()) return;  // no face: texts are left out
  const auto baselines = line_baselines(lines.size(), s.size, s.line_spacing, s.v_justify);
  const double angle = s.angle * std::numbers::pi / 180;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An empty line draws nothing but has already been counted for the baselines, so the lines
    // after it keep their distance.
    if (lines[i].empty()) continue;
    cad::TextLine line;
    line.text = lines[i];
    line.face = face_;
    line.height = s.size;
    line.width_factor = positive(s.width) ? s.width / s.size : 1;
    line.oblique = s.italic ? kItalicSlant : 0;
    // Baseline i lies b below the anchor in the drawer's frame, which turns
    // by `angle` counter-clockwise as seen.
    const double b = baselines[i];
    // With angle 0 the line sits b below the anchor. At 90 degrees the text runs upwards and the
    // offset becomes b to the right.
    line.insertion = {x + b * std::sin(angle), -y - b * std::cos(angle)};
    line.alignment_point = line.insertion;
    line.rotation = angle;
    line.backward = s.mirrored ? 1 : 0;
    // Justify values above 2 fall back to 0.
    line.horizontal_alignment = s.h_justify <= 2 ? s.h_justify : 0;
    auto contours = cad::layout_text_line(line);
    if (contours.empty()) continue;
    // Each line with glyphs is a shape of its own.
    layers_[current_].entries.push_back({Entry::Kind::Fill, std::move(contours), s.color, 0, nullptr, 1, ++sequence_});
  }
}

void DrawingScene::image(std::string_view mime, std::string_view data, std::uint64_t size_figure, double x, double y,
                         double w, double h) {
  if (!image_arguments_valid(mime, data, x, y, w, h)) return;
  if (!budget_.take(size_figure / 32 + 8) || budget_.count_only) return;
  // Images are not drawn; they are charged and tallied, and the tally is written out when the
  // scene is finished.
  note_skipped_kind(skipped_, "image");
}

// Groups are counted per layer, so begin and end must be called with the same layer selected. In
// count-only mode nothing is recorded, and the matching end then finds no open group and returns.
void DrawingScene::begin_opacity_group(double opacity) {
  if (budget_.count_only) return;
  auto& layer = layers_[current_];
  layer.entries.push_back({Entry::Kind::Begin, {}, {}, 0, nullptr, opacity, 0});
  ++layer.open_groups;
}

void DrawingScene::end_opacity_group() {
  auto& layer = layers_[current_];
  // A surplus end is ignored, so the recorded ends never outnumber the begins of their layer.
  if (layer.open_groups == 0) return;
  layer.entries.push_back({Entry::Kind::End, {}, {}, 0, nullptr, 1, 0});
  --layer.open_groups;
}

struct SceneHandOver {
  static std::expected<cad::CadScene, SceneFinishError> run(DrawingScene&& scene, const ViewBox& view,
                                                            const DrawColor& background) {
    using Kind = DrawingScene::Entry::Kind;
    // Checked first, because a scene that ran over its budget lacks some of its shapes.
    if (scene.overflowed()) return std::unexpected(SceneFinishError::TooComplex);
    if (!scene.skipped_.empty()) {
      std::string list;
      for (const auto& [name, count] : scene.skipped_)
        list += (list.empty() ? "" : ", ") + name + ": " + std::to_string(count);
      std::fprintf(stderr, "[tw2-file-metadata] scene: skipped {%s}\n", list.c_str());
    }
    cad::SceneBuilder builder(kSceneEntryLimit);
    builder.set_background({background.r, background.g, background.b});
    // Flipping y swaps the lower and upper edge: a view with y 10 and height 20 spans -30 to -10.
    builder.extend_bounds(view.x, -(view.y + view.height), view.x + view.width, -view.y);
    // The renderer draws strokes no thinner than this, in drawing units.
    constexpr float kMinWidth = 0.001f;
    for (std::size_t n = 0; n < scene.layers_.size(); ++n) {
      auto& layer = scene.layers_[n];
      if (layer.entries.empty()) continue;
      // The number follows the layer's index, so skipping an empty layer does not rename those
      // after it.
      const std::uint16_t id = builder.layer_id("Layer " + std::to_string(n + 1));
      // One entry per begin: whether it opened the builder's group.
      std::vector<bool> opened;
      bool group_open = false;
      for (auto& e : layer.entries) {
        cad::DrawStyle style;
        style.layer_id = id;
        switch (e.kind) {
          case Kind::Begin: {
            const double a = std::isfinite(e.opacity) ? std::clamp(e.opacity, 0.0, 1.0) : 1.0;
            // The builder gets one open group at a time. Inside a translucent group, the opacity
            // of nested ones is ignored: 0.5 within 0.5 stays a single 0.5. An opaque group opens
            // nothing, so a translucent one inside it still can.
            const bool open = a < 1 && !group_open;
            if (open) builder.begin_opacity_group(static_cast<float>(a));
            group_open = group_open || open;
            opened.push_back(open);
            break;
          }
          case Kind::End:
            if (!opened.empty()) {
              // Only the end matching the begin that opened the builder's group closes it; the
              // other ends just drop their mark.
              if (opened.back()) builder.end_opacity_group(), group_open = false;
              opened.pop_back();
            }
            break;
          case Kind::Fill:
            style.colour = blended(e.color, background);
            builder.add_contours(e.contours, style, {cad::StrokeKind::Fill, 0, nullptr, 0});
            break;
          case Kind::Stroke: {
            style.colour = blended(e.color, background);
            cad::StrokeSpec stroke{cad::StrokeKind::DrawingUnits, std::max(static_cast<float>(e.width), kMinWidth),
                                   e.dash, 1};
            // Width 0 replaces the clamped stroke with one that is a single device pixel wide at
            // any zoom.
            if (e.width == 0) stroke = {cad::StrokeKind::DevicePixels, 1, e.dash, 1};
            builder.add_contours(e.contours, style, stroke);
            break;
          }
        }
      }
      // A group left open is closed with its layer, so its opacity cannot spill over to the next
      // one.
      if (group_open) builder.end_opacity_group();
    }
    // The scene's own budget counts path commands, not the points a command
    // repeats; a builder that stopped on its points budget dropped the rest,
    // and a part of the drawing shown as the whole would be a false preview.
    if (builder.stopped()) return std::unexpected(SceneFinishError::TooComplex);
    // Reached only if the builder did not stop early, so Empty means that nothing drawable was
    // recorded.
    if (builder.primitive_count() == 0) return std::unexpected(SceneFinishError::Empty);
    return std::move(builder).finish_scene();
  }
};

// Call this once after all drawing calls; the scene is passed as an rvalue and should not be used
// afterwards.
std::expected<cad::CadScene, SceneFinishError> finish_drawing_scene(DrawingScene&& scene, const ViewBox& view,
                                                                    const DrawColor& background) {
  return SceneHandOver::run(std::move(scene), view, background);
}

}  // namespace tw2::file_metadata::kicad
