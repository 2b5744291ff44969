#include "tw2/file_metadata/extractors/gerber/raster.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"

namespace tw2::file_metadata::gerber {

namespace {

cairo_surface_t* as_surface(void* s) { return static_cast<cairo_surface_t*>(s); }

double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Extremes of one cubic coordinate on (0, 1), added to [lo, hi].
void cubic_extremes(double p0, double p1, double p2, double p3, double& lo, double& hi) {
  const double a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
  auto at = [&](double t) {
    const double u = 1 - t;
    return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
  };
  auto consider = [&](double t) {
    if (t > 0 && t < 1) {
      const double v = at(t);
      lo = nan_min(lo, v);
      hi = nan_max(hi, v);
    }
  };
  if (std::fabs(a) < 1e-12) {
    if (std::fabs(b) > 1e-12) consider(-c / b);
    return;
  }
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return;
  const double root = std::sqrt(disc);
  consider((-b + root) / (2 * a));
  consider((-b - root) / (2 * a));
}

// Segments gathered into one drawing call at most, which bounds the memory
// cairo holds for one call's path and edges.
constexpr std::size_t kRunSegments = 4096;
constexpr std::size_t kStrokeWidths = 32;

struct LayerTransform {
  double sx = 0, sy = 0;
  BoardFrame frame;
  std::uint32_t width = 0, height = 0;
  float hairline = 0;
};

std::uint64_t pixel_area(const LayerTransform& t, const Bounds& b, std::int64_t* box = nullptr) {
  const double left = std::max(std::floor(t.sx * (b.x0 - t.frame.x) - 2), 0.0);
  const double right = std::min(std::ceil(t.sx * (b.x1 - t.frame.x) + 2), static_cast<double>(t.width));
  const double top = std::max(std::floor(t.sy * (t.frame.y + t.frame.height - b.y1) - 2), 0.0);
  const double bottom = std::min(std::ceil(t.sy * (t.frame.y + t.frame.height - b.y0) + 2), static_cast<double>(t.height));
  if (!(right > left) || !(bottom > top)) return 0;
  if (box) {
    box[0] = static_cast<std::int64_t>(left);
    box[1] = static_cast<std::int64_t>(top);
    box[2] = static_cast<std::int64_t>(right);
    box[3] = static_cast<std::int64_t>(bottom);
  }
  return static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
}

// Rows of the picture the path's edges cross, each edge counted at least
// once: what scan conversion steps through whatever the bounds. An object
// costs the larger of this and its bounding box, so a path of many long
// edges (a long rout) costs far more than its box while a pad costs its box;
// `widen` (a stroke's width in pixels) is added to every edge, whose outline
// runs on both of its sides.
std::uint64_t edge_rows(const LayerTransform& t, const Path& path, double widen) {
  const double top = t.frame.y + t.frame.height, height = t.height;
  auto row = [&](float y) { return t.sy * (top - y); };
  auto span = [&](double a, double b) {
    const double lo = std::max(std::min(a, b) - widen / 2, 0.0), hi = std::min(std::max(a, b) + widen / 2, height);
    return hi > lo ? hi - lo : 0.0;
  };
  const std::uint64_t sides = widen > 0 ? 2 : 1;
  double rows = 0;
  std::size_t p = 0;
  double current = 0;
  std::uint64_t edges = 0;
  for (PathVerb v : path.verbs) {
    switch (v) {
      case PathVerb::move: current = row(path.points[p++].y); break;
      case PathVerb::line: {
        const double y = row(path.points[p++].y);
        rows += span(current, y);
        current = y;
        ++edges;
        break;
      }
      case PathVerb::cubic: {
        // A flattened cubic stays within its control points' rows.
        const double y1 = row(path.points[p].y), y2 = row(path.points[p + 1].y), y3 = row(path.points[p + 2].y);
        rows += span(std::min({current, y1, y2, y3}), std::max({current, y1, y2, y3}));
        current = y3;
        p += 3;
        ++edges;
        break;
      }
      case PathVerb::close: ++edges; break;
    }
  }
  if (!std::isfinite(rows) || rows > 4e18) return std::numeric_limits<std::uint64_t>::max();
  return saturating_add(static_cast<std::uint64_t>(rows) * sides, edges * sides);
}

std::uint64_t object_cost(const LayerTransform& t, const DrawObject& o) {
  if (auto* g = std::get_if<GroupShape>(&o.shape)) {
    std::uint64_t sum = 0;
    for (const auto& c : g->children)
      if (auto b = path_bounds(c.fill.path)) sum = saturating_add(sum, pixel_area(t, *b));
    return sum;
  }
  auto b = object_bounds(o);
  if (!b) return 0;
  std::uint64_t cost = pixel_area(t, *b);
  if (auto* f = std::get_if<FillShape>(&o.shape)) {
    // Edges that cross each other everywhere keep scan conversion resorting
    // them on every row: such a fill costs more than any picture may take.
    if (f->path.points.size() > 64) {
      std::vector<kicad::DrawPoint> points;
      points.reserve(f->path.points.size());
      for (const auto& p : f->path.points) points.push_back({p.x, p.y});
      if (kicad::polygon_crossing_work(points, true, kicad::kFillWorkLimit) > kicad::kFillWorkLimit)
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::max(cost, edge_rows(t, f->path, 0));
  }
  if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
    const double width = std::max(static_cast<double>(s->width), static_cast<double>(t.hairline)) * t.sy;
    return std::max(cost, edge_rows(t, s->path, std::isfinite(width) ? width : 0));
  }
  return cost;
}

// Appends the path's segments to the current cairo path.
void append_path(cairo_t* cr, const Path& path) {
  std::size_t p = 0;
  for (PathVerb v : path.verbs) {
    switch (v) {
      case PathVerb::move:
        cairo_move_to(cr, path.points[p].x, path.points[p].y);
        ++p;
        break;
      case PathVerb::line:
        cairo_line_to(cr, path.points[p].x, path.points[p].y);
        ++p;
        break;
      case PathVerb::cubic:
        cairo_curve_to(cr, path.points[p].x, path.points[p].y, path.points[p + 1].x, path.points[p + 1].y,
                       path.points[p + 2].x, path.points[p + 2].y);
        p += 3;
        break;
      case PathVerb::close: cairo_close_path(cr); break;
    }
  }
}

void add_path(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  append_path(cr, path);
}

// +1 or -1 when `path` is one contour whose control polygon is convex (then
// the contour itself is convex and simple, as a curve never crosses a line
// more often than its control polygon), by its turning direction; 0 for
// anything else. Pads and flashes are such contours; their union can be
// filled as one path once they all turn the same way.
int convex_turn(const Path& path) {
  if (path.verbs.empty() || path.verbs.front() != PathVerb::move || path.points.size() < 3) return 0;
  for (std::size_t k = 1; k < path.verbs.size(); ++k)
    if (path.verbs[k] == PathVerb::move) return 0;
  const auto& pts = path.points;
  const std::size_t n = pts.size();
  int turn = 0, x_flips = 0, y_flips = 0;
  double last_dx = 0, last_dy = 0;
  int last_sx = 0, last_sy = 0;
  bool have_first = false;
  // Edge 0 comes round again at the end so that the closing turn counts.
  for (std::size_t k = 0; k <= n; ++k) {
    const PathPoint& a = pts[k % n];
    const PathPoint& b = pts[(k + 1) % n];
    const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
    if (dx == 0 && dy == 0) continue;
    const int sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
    if (have_first) {
      const double cross = last_dx * dy - last_dy * dx;
      const int c = (cross > 0) - (cross < 0);
      if (c != 0) {
        if (turn != 0 && c != turn) return 0;
        turn = c;
      }
      if (sx != 0 && last_sx != 0 && sx != last_sx) ++x_flips;
      if (sy != 0 && last_sy != 0 && sy != last_sy) ++y_flips;
    }
    have_first = true;
    if (sx != 0) last_sx = sx;
    if (sy != 0) last_sy = sy;
    last_dx = dx, last_dy = dy;
  }
  // A star turns one way too but swings back and forth more than twice.
  if (x_flips > 2 || y_flips > 2) return 0;
  return turn;
}

// Appends the single contour `path` run backwards.
void append_reversed(cairo_t* cr, const Path& path) {
  // Start of each segment's end point in `points`, by segment.
  std::vector<std::size_t> ends;
  ends.reserve(path.verbs.size());
  std::size_t p = 0;
  for (PathVerb v : path.verbs) {
    if (v == PathVerb::move || v == PathVerb::line) {
      ends.push_back(p);
      ++p;
    } else if (v == PathVerb::cubic) {
      ends.push_back(p + 2);
      p += 3;
    }
  }
  const auto& pts = path.points;
  cairo_move_to(cr, pts[ends.back()].x, pts[ends.back()].y);
  std::size_t seg = ends.size() - 1;
  for (std::size_t k = path.verbs.size(); k-- > 1;) {
    const PathVerb v = path.verbs[k];
    if (v == PathVerb::close) continue;
    const PathPoint& to = pts[ends[seg - 1]];
    if (v == PathVerb::line) {
      cairo_line_to(cr, to.x, to.y);
    } else {
      const std::size_t c = ends[seg] - 2;
      cairo_curve_to(cr, pts[c + 1].x, pts[c + 1].y, pts[c].x, pts[c].y, to.x, to.y);
    }
    --seg;
  }
  cairo_close_path(cr);
}

void fill_shape(cairo_t* cr, const FillShape& f, cairo_operator_t op) {
  cairo_set_operator(cr, op);
  cairo_set_fill_rule(cr, f.rule == FillRule::even_odd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  add_path(cr, f.path);
  cairo_fill(cr);
}

// Cairo takes device coordinates as 24.8 fixed point, which wraps some
// 8 million pixels out: a path lying wholly off the picture could come back
// inside it. Such a path touches no pixel, so it is left out; `widen` is
// the stroke width in millimetres (0 for a fill).
bool touches_picture(const LayerTransform& t, const Path& path, double widen) {
  auto b = path_bounds(path);
  if (!b) return false;
  const double h = widen / 2;
  return pixel_area(t, {b->x0 - h, b->y0 - h, b->x1 + h, b->y1 + h}) > 0;
}

void draw_object(cairo_t* cr, const DrawObject& o, cairo_operator_t op, const LayerTransform& t) {
  if (auto* f = std::get_if<FillShape>(&o.shape)) {
    if (touches_picture(t, f->path, 0)) fill_shape(cr, *f, op);
    return;
  }
  if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
    const float width = std::max(s->width, t.hairline);
    if (!std::isfinite(width) || !touches_picture(t, s->path, width)) return;
    cairo_set_operator(cr, op);
    cairo_set_line_width(cr, width);
    add_path(cr, s->path);
    cairo_stroke(cr);
    return;
  }
  for (const auto& c : std::get<GroupShape>(o.shape).children)
    if (touches_picture(t, c.fill.path, 0)) fill_shape(cr, c.fill, c.paints ? op : CAIRO_OPERATOR_DEST_OUT);
}

void prepare(cairo_t* cr, const LayerTransform& t, double dx, double dy) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.sx, 0, 0, -t.sy, -t.sx * t.frame.x - dx, t.sy * (t.frame.y + t.frame.height) - dy);
  cairo_set_matrix(cr, &m);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  // Curves flattened to within a quarter pixel rather than cairo's tenth:
  // pads are mostly arcs, their edges cost scan conversion per segment, and
  // the pictures stay as close to gerbv's (closer, over its examples).
  cairo_set_tolerance(cr, 0.25);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 4);
}

}  // namespace

Bounds unite(const Bounds& a, const Bounds& b) {
  return {nan_min(a.x0, b.x0), nan_min(a.y0, b.y0), nan_max(a.x1, b.x1), nan_max(a.y1, b.y1)};
}

void Pixmap::Release::operator()(void* s) const { cairo_surface_destroy(as_surface(s)); }

std::optional<Pixmap> Pixmap::create(std::uint32_t width, std::uint32_t height) { return make(width, height, false); }

std::optional<Pixmap> Pixmap::create_mask(std::uint32_t width, std::uint32_t height) { return make(width, height, true); }

std::optional<Pixmap> Pixmap::make(std::uint32_t width, std::uint32_t height, bool mask) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) return std::nullopt;
  cairo_surface_t* s = cairo_image_surface_create(mask ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                  static_cast<int>(height));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Pixmap p;
  p.surface_.reset(s);
  p.width_ = width;
  p.height_ = height;
  p.mask_ = mask;
  return p;
}

std::uint32_t Pixmap::word(std::uint32_t x, std::uint32_t y) const {
  cairo_surface_t* s = as_surface(surface());
  const unsigned char* row = cairo_image_surface_get_data(s) + static_cast<std::size_t>(y) * cairo_image_surface_get_stride(s);
  if (mask_) return row[x] * 0x01010101u;
  std::uint32_t v;
  std::memcpy(&v, row + 4 * static_cast<std::size_t>(x), 4);
  return v;
}

void Pixmap::fill(Rgb c, std::uint8_t alpha) {
  cairo_t* cr = cairo_create(as_surface(surface()));
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
}

void Pixmap::combine(const Pixmap& other, bool erase) {
  cairo_t* cr = cairo_create(as_surface(surface()));
  cairo_set_operator(cr, erase ? CAIRO_OPERATOR_DEST_OUT : CAIRO_OPERATOR_DEST_IN);
  cairo_set_source_surface(cr, as_surface(other.surface()), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_destroy(cr);
}

std::array<std::uint8_t, 4> Pixmap::pixel(std::uint32_t x, std::uint32_t y) const {
  cairo_surface_flush(as_surface(surface()));
  const std::uint32_t v = word(x, y);
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v),
          static_cast<std::uint8_t>(v >> 24)};
}

std::optional<std::pair<const std::uint32_t*, std::size_t>> Pixmap::opaque_argb() const {
  if (mask_) return std::nullopt;
  cairo_surface_t* s = as_surface(surface());
  cairo_surface_flush(s);
  const auto* words = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s));
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s)) / 4;
  for (std::uint32_t y = 0; y < height_; ++y)
    for (std::uint32_t x = 0; x < width_; ++x)
      if ((words[y * stride + x] >> 24) != 0xFF) return std::nullopt;
  return std::pair{words, stride};
}

std::vector<std::uint8_t> Pixmap::rgba() const {
  cairo_surface_flush(as_surface(surface()));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * height_ * 4);
  for (std::uint32_t y = 0; y < height_; ++y)
    for (std::uint32_t x = 0; x < width_; ++x) {
      const std::uint32_t v = word(x, y);
      const std::uint8_t a = v >> 24;
      std::uint8_t r = v >> 16, g = v >> 8, b = v;
      if (a != 0 && a != 255) {
        r = static_cast<std::uint8_t>((r * 255 + a / 2) / a);
        g = static_cast<std::uint8_t>((g * 255 + a / 2) / a);
        b = static_cast<std::uint8_t>((b * 255 + a / 2) / a);
      }
      std::uint8_t* o = out.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
    }
  return out;
}

std::optional<Bounds> path_bounds(const Path& path) {
  if (path.points.empty()) return std::nullopt;
  Bounds b{NAN, NAN, NAN, NAN};
  std::size_t p = 0;
  // A segment after a close starts where the closed sub-path began.
  PathPoint current{}, start{};
  for (PathVerb v : path.verbs) {
    auto add = [&](const PathPoint& q) {
      b.x0 = nan_min(b.x0, q.x);
      b.x1 = nan_max(b.x1, q.x);
      b.y0 = nan_min(b.y0, q.y);
      b.y1 = nan_max(b.y1, q.y);
    };
    switch (v) {
      case PathVerb::move:
        add(path.points[p]);
        current = start = path.points[p++];
        break;
      case PathVerb::line:
        add(path.points[p]);
        current = path.points[p++];
        break;
      case PathVerb::cubic: {
        const auto &c1 = path.points[p], &c2 = path.points[p + 1], &e = path.points[p + 2];
        add(e);
        cubic_extremes(current.x, c1.x, c2.x, e.x, b.x0, b.x1);
        cubic_extremes(current.y, c1.y, c2.y, e.y, b.y0, b.y1);
        current = e;
        p += 3;
        break;
      }
      case PathVerb::close: current = start; break;
    }
  }
  return b;
}

std::optional<Bounds> object_bounds(const DrawObject& o) {
  if (auto* f = std::get_if<FillShape>(&o.shape)) return path_bounds(f->path);
  if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
    auto b = path_bounds(s->path);
    if (!b) return b;
    const double h = s->width / 2.0;
    return Bounds{b->x0 - h, b->y0 - h, b->x1 + h, b->y1 + h};
  }
  std::optional<Bounds> out;
  for (const auto& c : std::get<GroupShape>(o.shape).children) {
    if (!c.paints) continue;
    if (auto b = path_bounds(c.fill.path)) out = out ? unite(*out, *b) : *b;
  }
  return out;
}

std::optional<Bounds> layer_bounds(const std::vector<DrawObject>& objects) {
  std::optional<Bounds> out;
  for (const auto& o : objects)
    if (auto b = object_bounds(o)) out = out ? unite(*out, *b) : *b;
  return out;
}

std::optional<Pixmap> rasterize_layer(const GerberLayer& layer, const BoardFrame& frame, std::uint32_t width,
                                      std::uint32_t height, bool* over_budget) {
  if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
      !std::isfinite(frame.height) || width == 0 || height == 0 || !(frame.width > 0) || !(frame.height > 0))
    return std::nullopt;
  LayerTransform t;
  t.frame = frame;
  t.width = width;
  t.height = height;
  t.sx = width / frame.width;
  t.sy = height / frame.height;
  t.hairline = static_cast<float>(1.0 / std::min(t.sx, t.sy));
  const float values[] = {static_cast<float>(t.sx), static_cast<float>(-t.sy), static_cast<float>(-t.sx * frame.x),
                          static_cast<float>(t.sy * (frame.y + frame.height)), t.hairline};
  for (float v : values)
    if (!std::isfinite(v)) return std::nullopt;
  if (t.sx <= 0x1p-150 || t.sy <= 0x1p-150) return std::nullopt;

  const std::uint64_t limit = kPixelBudgetFactor * width * height;
  std::uint64_t cost = layer.negative ? static_cast<std::uint64_t>(width) * height : 0;
  for (const auto& o : layer.objects) {
    if (cost > limit) break;
    if (std::holds_alternative<GroupShape>(o.shape)) {
      auto b = object_bounds(o);
      if (!b) continue;
      cost = saturating_add(cost, object_cost(t, o));
      cost = saturating_add(cost, 2 * pixel_area(t, *b));
    } else {
      cost = saturating_add(cost, object_cost(t, o));
    }
  }
  if (cost > limit) {
    std::fprintf(stderr, "[tw2-file-metadata] gerber: drawing would touch more than %llu times the picture's pixels; no picture\n",
                 static_cast<unsigned long long>(kPixelBudgetFactor));
    if (over_budget) *over_budget = true;
    return std::nullopt;
  }

  auto pixmap = Pixmap::create_mask(width, height);
  if (!pixmap) return std::nullopt;
  if (layer.negative) pixmap->fill({255, 255, 255}, 255);
  cairo_t* cr = cairo_create(as_surface(pixmap->surface()));
  prepare(cr, t, 0, 0);
  // Painting opaque white over, or erasing, gives the same pixels in any
  // order, so between two changes of operator the strokes of each width and
  // the convex contours are gathered and drawn as one path each: a fill or
  // stroke call costs far more than the segments it adds, and a layer is
  // mostly pads and tracks.
  // A piece of a path: verbs [first, first + count) with their points from
  // `point`; a stroke piece that does not start the path starts with a move
  // to the point before it.
  struct Piece {
    const Path* path;
    bool backwards;
    std::size_t first = 0, count = 0, point = 0;
    std::size_t start = 0;  // point of the move that opened the piece's first sub-path
  };
  struct Gathered {
    float width = 0;  // strokes; 0 for convex contours
    std::vector<Piece> paths;
    std::size_t segments = 0;
  };
  std::vector<Gathered> strokes;
  Gathered convex;
  cairo_operator_t op = CAIRO_OPERATOR_OVER;
  auto draw = [&](Gathered& g, bool stroke) {
    if (g.paths.empty()) return;
    cairo_new_path(cr);
    for (const Piece& piece : g.paths) {
      if (piece.backwards) {
        append_reversed(cr, *piece.path);
      } else if (piece.first == 0 && piece.count == piece.path->verbs.size()) {
        append_path(cr, *piece.path);
      } else {
        const auto& pts = piece.path->points;
        std::size_t q = piece.point;
        bool own_start = piece.first == 0;
        if (!own_start) cairo_move_to(cr, pts[q - 1].x, pts[q - 1].y);
        for (std::size_t k = piece.first; k < piece.first + piece.count; ++k) {
          switch (piece.path->verbs[k]) {
            case PathVerb::move:
              cairo_move_to(cr, pts[q].x, pts[q].y);
              ++q;
              own_start = true;
              break;
            case PathVerb::line: cairo_line_to(cr, pts[q].x, pts[q].y); ++q; break;
            case PathVerb::cubic:
              cairo_curve_to(cr, pts[q].x, pts[q].y, pts[q + 1].x, pts[q + 1].y, pts[q + 2].x, pts[q + 2].y);
              q += 3;
              break;
            case PathVerb::close:
              // A sub-path opened in an earlier piece closes onto its own start.
              if (own_start) cairo_close_path(cr);
              else cairo_line_to(cr, pts[piece.start].x, pts[piece.start].y);
              break;
          }
        }
      }
    }
    cairo_set_operator(cr, op);
    if (stroke) {
      cairo_set_line_width(cr, g.width);
      cairo_stroke(cr);
    } else {
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_fill(cr);
    }
    g.paths.clear();
    g.segments = 0;
  };
  auto draw_all = [&] {
    for (auto& g : strokes) draw(g, true);
    draw(convex, false);
  };
  auto gather = [&](Gathered& g, const Path& path, bool backwards, bool stroke) {
    if (!stroke || path.verbs.size() <= kRunSegments) {
      g.paths.push_back({&path, backwards, 0, path.verbs.size(), 0});
      g.segments += path.verbs.size();
      if (g.segments > kRunSegments) draw(g, stroke);
      return;
    }
    // A long stroke (a rout of millions of segments) goes in pieces that
    // share their end points: with round caps and joins the pieces cover
    // what the whole would, and no drawing call holds more than a run.
    std::size_t point = 0, start = 0;
    for (std::size_t first = 0; first < path.verbs.size(); first += kRunSegments) {
      const std::size_t count = std::min(kRunSegments, path.verbs.size() - first);
      g.paths.push_back({&path, false, first, count, point, start});
      for (std::size_t k = first; k < first + count; ++k) {
        if (path.verbs[k] == PathVerb::move) start = point;
        point += path.verbs[k] == PathVerb::cubic ? 3 : path.verbs[k] == PathVerb::close ? 0 : 1;
      }
      g.segments += count;
      if (g.segments > kRunSegments) draw(g, stroke);
    }
  };
  const auto layer_byte = static_cast<std::uint8_t>(layer.negative ? 1 : 0);
  for (const auto& o : layer.objects) {
    const cairo_operator_t next =
        static_cast<std::uint8_t>(o.polarity) == layer_byte ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_DEST_OUT;
    if (next != op) {
      draw_all();
      op = next;
    }
    if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
      const float width = std::max(s->width, t.hairline);
      if (!std::isfinite(width) || !touches_picture(t, s->path, width)) continue;
      auto g = std::find_if(strokes.begin(), strokes.end(), [&](const Gathered& x) { return x.width == width; });
      if (g == strokes.end()) {
        // Few apertures in practice; a file of endless widths is drawn in
        // rounds rather than searched in quadratic time.
        if (strokes.size() == kStrokeWidths) {
          for (auto& x : strokes) draw(x, true);
          strokes.clear();
        }
        g = strokes.insert(strokes.end(), Gathered{width, {}, 0});
      }
      gather(*g, s->path, false, true);
      continue;
    }
    if (auto* f = std::get_if<FillShape>(&o.shape)) {
      if (!touches_picture(t, f->path, 0)) continue;
      if (const int turn = convex_turn(f->path))
        gather(convex, f->path, turn < 0, false);
      else
        fill_shape(cr, *f, op);
      continue;
    }
    auto b = object_bounds(o);
    if (!b) continue;
    std::int64_t box[4] = {0, 0, 0, 0};
    if (pixel_area(t, *b, box) == 0) continue;
    auto group = Pixmap::create_mask(static_cast<std::uint32_t>(box[2] - box[0]), static_cast<std::uint32_t>(box[3] - box[1]));
    if (!group) continue;
    cairo_t* gcr = cairo_create(as_surface(group->surface()));
    prepare(gcr, t, static_cast<double>(box[0]), static_cast<double>(box[1]));
    draw_object(gcr, o, CAIRO_OPERATOR_OVER, t);
    // A group cairo could not draw whole is left out, like one without a pixmap.
    const bool group_drawn = cairo_status(gcr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(gcr);
    if (!group_drawn) continue;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, op);
    cairo_set_source_surface(cr, as_surface(group->surface()), static_cast<double>(box[0]), static_cast<double>(box[1]));
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  draw_all();
  // Cairo stops drawing at its first error (memory): a half-drawn layer
  // must not pass for the whole one.
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (!drawn) return std::nullopt;
  return pixmap;
}

void composite_layer(const Pixmap& coverage, Rgb colour, std::uint8_t alpha, Pixmap& picture) {
  if (coverage.width() != picture.width() || coverage.height() != picture.height()) return;
  cairo_t* cr = cairo_create(as_surface(picture.surface()));
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, alpha / 255.0);
  cairo_mask_surface(cr, as_surface(coverage.surface()), 0, 0);
  cairo_destroy(cr);
}

}  // namespace tw2::file_metadata::gerber

namespace tw2::file_metadata::gerber {

std::optional<OpaqueWords> composite_over_background(const Pixmap& coverage, Rgb background, Rgb colour,
                                                     std::uint8_t alpha) {
  auto* cov = as_surface(coverage.surface());
  if (cairo_image_surface_get_format(cov) != CAIRO_FORMAT_A8) return std::nullopt;
  // One pixel of each coverage value, painted exactly as the whole picture
  // would be, so the words match cairo's rounding.
  auto ramp = Pixmap::create_mask(256, 1);
  auto swatch = Pixmap::create(256, 1);
  if (!ramp || !swatch) return std::nullopt;
  auto* ramp_surface = as_surface(ramp->surface());
  cairo_surface_flush(ramp_surface);
  unsigned char* levels = cairo_image_surface_get_data(ramp_surface);
  for (int v = 0; v < 256; ++v) levels[v] = static_cast<unsigned char>(v);
  cairo_surface_mark_dirty(ramp_surface);
  swatch->fill(background, 255);
  composite_layer(*ramp, colour, alpha, *swatch);
  auto* swatch_surface = as_surface(swatch->surface());
  cairo_surface_flush(swatch_surface);
  std::uint32_t table[256];
  std::memcpy(table, cairo_image_surface_get_data(swatch_surface), sizeof table);
  bool paints[256];
  for (int v = 0; v < 256; ++v) paints[v] = table[v] != table[0];

  const std::uint32_t w = coverage.width(), h = coverage.height();
  OpaqueWords out;
  // Like a pixmap that cannot be made, memory that cannot be had gives nothing.
  out.words.reset(new (std::nothrow) std::uint32_t[static_cast<std::size_t>(w) * h]);
  if (!out.words) return std::nullopt;
  cairo_surface_flush(cov);
  const unsigned char* rows = cairo_image_surface_get_data(cov);
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(cov));
  // Usually every coverage above 0 changes the pixel, and then any such
  // byte is enough to tell; otherwise each byte is asked.
  bool every_level_paints = true;
  for (int v = 1; v < 256; ++v) every_level_paints = every_level_paints && paints[v];
  bool drawn = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    const unsigned char* row = rows + y * stride;
    std::uint32_t* dst = out.words.get() + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) dst[x] = table[row[x]];
    if (drawn) continue;
    if (every_level_paints) {
      unsigned char any = 0;
      for (std::uint32_t x = 0; x < w; ++x) any |= row[x];
      drawn = any != 0;
    } else {
      for (std::uint32_t x = 0; x < w && !drawn; ++x) drawn = paints[row[x]];
    }
  }
  out.drawn = drawn;
  return out;
}

}  // namespace tw2::file_metadata::gerber
