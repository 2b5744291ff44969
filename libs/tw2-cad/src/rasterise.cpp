#include "tw2/cad/rasterise.hpp"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <utility>
#include <vector>

#include "huge_pages.hpp"

namespace tw2::cad {

namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

Surface make_surface(std::uint32_t w, std::uint32_t h) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return s;
}

struct ViewMap {
  double min_x, min_y, scale, offset_x, offset_y, height, width;
  double r;  // effective pixel ratio
};

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left >= right || top >= bottom; }
  void unite(const PixelRect& o) {
    if (o.empty()) return;
    if (empty()) {
      *this = o;
      return;
    }
    left = std::min(left, o.left);
    top = std::min(top, o.top);
    right = std::max(right, o.right);
    bottom = std::max(bottom, o.bottom);
  }
};

void append_path(cairo_t* cr, const CompiledPath& path) {
  cairo_new_path(cr);
  const float* p = path.points.data();
  for (auto verb : path.verbs) {
    switch (verb) {
      case CompiledPath::Move:
        cairo_move_to(cr, p[0], p[1]);
        p += 2;
        break;
      case CompiledPath::Line:
        cairo_line_to(cr, p[0], p[1]);
        p += 2;
        break;
      case CompiledPath::Cubic:
        cairo_curve_to(cr, p[0], p[1], p[2], p[3], p[4], p[5]);
        p += 6;
        break;
      default:
        cairo_close_path(cr);
        break;
    }
  }
}

// Cairo keeps device coordinates in 24.8 fixed point: a point further than
// about 8 million pixels from the image wraps around, and a fill or wide
// stroke reaching that far is drawn in the wrong place or not at all. Paths
// reaching past this are cut to the image and a margin first, in f64.
constexpr double kFixedSafe = 4194304;

struct ClipBox {
  double x0, y0, x1, y1;
};

// Appends the end points of line pieces standing in for the cubic p0..p3:
// flat enough, or wholly on the outer side of one edge of `box`, where
// clipping would lay it onto that edge anyway.
void flatten_cubic(Point2 p0, Point2 p1, Point2 p2, Point2 p3, const ClipBox& box, int depth,
                   std::vector<Point2>& out) {
  const double min_x = std::min({p0.x, p1.x, p2.x, p3.x}), max_x = std::max({p0.x, p1.x, p2.x, p3.x});
  const double min_y = std::min({p0.y, p1.y, p2.y, p3.y}), max_y = std::max({p0.y, p1.y, p2.y, p3.y});
  auto off = [](Point2 c, Point2 a, Point2 b, double t) {
    return std::max(std::fabs(c.x - (a.x + (b.x - a.x) * t)), std::fabs(c.y - (a.y + (b.y - a.y) * t)));
  };
  const bool outside = max_x < box.x0 || min_x > box.x1 || max_y < box.y0 || min_y > box.y1;
  if (depth == 0 || outside || std::max(off(p1, p0, p3, 1.0 / 3), off(p2, p0, p3, 2.0 / 3)) <= 0.2) {
    out.push_back(p3);
    return;
  }
  auto mid = [](Point2 a, Point2 b) { return Point2{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
  const Point2 a = mid(p0, p1), b = mid(p1, p2), c = mid(p2, p3), ab = mid(a, b), bc = mid(b, c), m = mid(ab, bc);
  flatten_cubic(p0, a, ab, m, box, depth - 1, out);
  flatten_cubic(m, bc, c, p3, box, depth - 1, out);
}

// One pass of Sutherland-Hodgman: what lies outside the half-plane is laid
// onto its edge, so an even-odd fill keeps its coverage inside and a stroke
// its pixels, once the box has a margin wider than the stroke.
template <class Inside, class Cross>
std::vector<Point2> clip_pass(const std::vector<Point2>& in, bool closed, Inside inside, Cross cross) {
  std::vector<Point2> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool here = inside(in[i]);
    if (i > 0 || closed) {
      const Point2 prev = in[i > 0 ? i - 1 : in.size() - 1];
      if (here != inside(prev)) out.push_back(cross(prev, in[i]));
    }
    if (here) out.push_back(in[i]);
  }
  return out;
}

std::vector<Point2> clip_to_box(std::vector<Point2> pts, bool closed, const ClipBox& box) {
  auto at_x = [](double x) {
    return [x](Point2 a, Point2 b) { return Point2{x, a.y + (b.y - a.y) * ((x - a.x) / (b.x - a.x))}; };
  };
  auto at_y = [](double y) {
    return [y](Point2 a, Point2 b) { return Point2{a.x + (b.x - a.x) * ((y - a.y) / (b.y - a.y)), y}; };
  };
  pts = clip_pass(pts, closed, [&](Point2 p) { return p.x >= box.x0; }, at_x(box.x0));
  pts = clip_pass(pts, closed, [&](Point2 p) { return p.x <= box.x1; }, at_x(box.x1));
  pts = clip_pass(pts, closed, [&](Point2 p) { return p.y >= box.y0; }, at_y(box.y0));
  return clip_pass(pts, closed, [&](Point2 p) { return p.y <= box.y1; }, at_y(box.y1));
}

// The path in device pixels, cut to `box`, under the identity transform.
// `fill`: every sub-path is closed, as filling closes it anyway; cut open, its
// closing edge would run through the image.
void append_clipped_path(cairo_t* cr, const CompiledPath& path, double tx, double ty, double scale,
                         const ClipBox& box, bool fill) {
  cairo_new_path(cr);
  std::vector<Point2> ring;
  bool closed = fill;
  auto flush = [&] {
    std::vector<Point2> kept = ring.size() > 1 ? clip_to_box(std::move(ring), closed, box) : std::vector<Point2>{};
    if (kept.size() > 1) {
      cairo_move_to(cr, kept[0].x, kept[0].y);
      for (std::size_t i = 1; i < kept.size(); ++i) cairo_line_to(cr, kept[i].x, kept[i].y);
      if (closed) cairo_close_path(cr);
    }
    ring.clear();
    closed = fill;
  };
  const float* p = path.points.data();
  // Far enough to stay off the image, near enough that the clipping's products stay finite.
  constexpr double kFar = 1e150;
  auto next = [&] {
    const Point2 d{std::clamp(tx + scale * p[0], -kFar, kFar), std::clamp(ty - scale * p[1], -kFar, kFar)};
    p += 2;
    return d;
  };
  for (auto verb : path.verbs) {
    if (verb == CompiledPath::Move) {
      flush();
      ring.push_back(next());
    } else if (verb == CompiledPath::Line) {
      ring.push_back(next());
    } else if (verb == CompiledPath::Cubic) {
      const Point2 p0 = ring.back(), p1 = next(), p2 = next(), p3 = next();
      flatten_cubic(p0, p1, p2, p3, box, 40, ring);
    } else {
      closed = true;
    }
  }
  flush();
}

void draw_primitive(cairo_t* cr, const ScenePrimitive& prim, const ViewMap& m) {
  const double tx = m.offset_x + m.scale * (prim.origin.x - m.min_x);
  const double ty = (m.height - m.offset_y) - m.scale * (prim.origin.y - m.min_y);
  cairo_matrix_t mx;
  cairo_matrix_init(&mx, static_cast<float>(m.scale), 0, 0, static_cast<float>(-m.scale), static_cast<float>(tx),
                    static_cast<float>(ty));
  cairo_set_source_rgb(cr, prim.colour.r / 255.0, prim.colour.g / 255.0, prim.colour.b / 255.0);
  cairo_set_operator(cr, prim.erase ? CAIRO_OPERATOR_DEST_OUT : CAIRO_OPERATOR_OVER);
  const bool fill = prim.stroke.kind == StrokeKind::Fill;
  const bool units = prim.stroke.kind == StrokeKind::DrawingUnits;
  const double on_screen = fill ? 0 : units ? prim.stroke.width * m.scale : prim.stroke.width * m.r;
  std::vector<double> dashes;
  if (!fill && prim.stroke.dash && !prim.stroke.dash->empty()) {
    double total = 0;
    bool valid = true;
    for (float v : *prim.stroke.dash) {
      total += v;
      if (!(v >= 0) || !std::isfinite(v)) valid = false;
      dashes.push_back(v);
    }
    // Dashes shorter than a few pixels would only cost time and look solid.
    if (!(valid && total > 0 && total * m.scale >= 4)) dashes.clear();
  }
  auto reach = [&](double t, float lo, float hi) {
    return std::fabs(t) + m.scale * std::max(std::fabs(lo), std::fabs(hi));
  };
  const bool near = std::isnormal(static_cast<float>(m.scale)) &&
                    reach(tx, prim.path.min_x, prim.path.max_x) < kFixedSafe &&
                    reach(ty, prim.path.min_y, prim.path.max_y) < kFixedSafe;
  // A cut dashed path would shift its dashes: it keeps the plain form.
  const bool clipped = !near && dashes.empty() && std::isfinite(on_screen);
  double unit = 1;  // device pixels per path unit
  if (clipped) {
    const double margin = std::min(std::max(on_screen / 2, 0.0) + 16, kFixedSafe / 2);
    cairo_identity_matrix(cr);
    append_clipped_path(cr, prim.path, tx, ty, m.scale,
                        {-margin, -margin, m.width + margin, m.height + margin}, fill);
  } else {
    cairo_set_matrix(cr, &mx);
    append_path(cr, prim.path);
    unit = m.scale;
  }
  if (fill) {
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    return;
  }
  // Cairo has no zero-width hairline: one device pixel is the same stroke.
  double width = on_screen > 1.0 ? on_screen / unit : 1.0 / unit;
  cairo_set_line_width(cr, width);
  cairo_set_miter_limit(cr, 4);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_line_cap_t cap = CAIRO_LINE_CAP_ROUND;
  if (units) cap = prim.stroke.cap == 1 ? CAIRO_LINE_CAP_ROUND : prim.stroke.cap == 2 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT;
  cairo_set_line_cap(cr, cap);
  cairo_set_dash(cr, nullptr, 0, 0);
  if (!dashes.empty()) {
    cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;  // context unusable
  }
  cairo_stroke(cr);
}


// One-pixel strokes of straight segments are most of a large drawing and
// cost cairo a whole composite each; they are drawn straight into the
// surface instead, with coverage from the distance to the segment (round
// ends), blended over what is there.
//
// Segments are queued and painted when cairo is to draw next (or at the
// end). A long queue on a large picture is painted one band of rows at a
// time, each band's segments in their drawing order: the short strokes of a
// large drawing land all over the picture, and a band stays in the cache
// while its strokes are blended, where the whole picture would not. Every
// pixel lies in one band and gets the same blends in the same order, so the
// picture is the same either way.
class HairlineCanvas {
 public:
  // `primitives`: how many the scene has, about the segments to come.
  HairlineCanvas(cairo_surface_t* s, std::uint32_t w, std::uint32_t h, std::size_t primitives)
      : surface_(s), w_(static_cast<int>(w)), h_(static_cast<int>(h)) {
    reserve_populated(queue_, primitives, primitives);
  }

  // Before cairo draws again.
  void hand_back() {
    flush();
    if (!direct_) return;
    cairo_surface_mark_dirty(surface_);
    direct_ = false;
  }

  void draw(const ScenePrimitive& prim, const ViewMap& m) {
    const float* p = prim.path.points.data();
    const double ox = m.offset_x + m.scale * (prim.origin.x - m.min_x);
    const double oy = (m.height - m.offset_y) - m.scale * (prim.origin.y - m.min_y);
    double px = 0, py = 0;
    for (auto verb : prim.path.verbs) {
      const double x = ox + m.scale * p[0], y = oy - m.scale * p[1];
      p += 2;
      // A segment with an end beyond any number is not drawn.
      if (verb == CompiledPath::Line && std::isfinite(px) && std::isfinite(py) && std::isfinite(x) && std::isfinite(y))
        queue_.push_back({px, py, x, y, prim.colour});
      px = x, py = y;
    }
  }

  // A primitive the fast path draws exactly as cairo's one-pixel stroke would.
  static bool suits(const ScenePrimitive& prim, const ViewMap& m) {
    if (prim.erase || prim.stroke.kind == StrokeKind::Fill) return false;
    const bool units = prim.stroke.kind == StrokeKind::DrawingUnits;
    const double on_screen = units ? prim.stroke.width * m.scale : prim.stroke.width * m.r;
    if (on_screen > 1.0 || std::isnan(on_screen)) return false;
    if (prim.stroke.dash && !prim.stroke.dash->empty()) {
      double total = 0;
      for (float v : *prim.stroke.dash) total += v;
      if (!(total * m.scale < 4)) return false;
    }
    for (auto verb : prim.path.verbs)
      if (verb != CompiledPath::Move && verb != CompiledPath::Line) return false;
    return true;
  }

 private:
  struct Segment {
    double x0, y0, x1, y1;
    Rgb colour;
  };
  // 32 rows of a 2048-pixel picture are 256 KiB: a band and the segments
  // streaming through stay within a core's second-level cache.
  static constexpr int kBandBytes = 256 * 1024;
  static constexpr std::size_t kBandedFrom = 16384;  // segments; fewer are drawn in order at once

  void flush() {
    if (queue_.empty()) return;
    if (!direct_) {
      cairo_surface_flush(surface_);
      data_ = cairo_image_surface_get_data(surface_);
      stride_ = cairo_image_surface_get_stride(surface_);
      direct_ = true;
    }
    const int band_rows = std::max(1, kBandBytes / std::max(stride_, 1));
    if (queue_.size() < kBandedFrom || queue_.size() > UINT32_MAX || band_rows * 4 > h_)
      paint_in_order();
    else
      paint_in_bands(band_rows);
    queue_.clear();
  }

  void paint_in_order() {
    // The pixels a segment a few places ahead starts on, asked for early.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < queue_.size(); ++k) {
      if (k + kAhead < queue_.size()) prefetch(queue_[k + kAhead]);
      segment(queue_[k], 0, h_);
    }
  }

  void prefetch(const Segment& s) const {
    if (!(s.x0 >= 0 && s.x0 < w_ && s.y0 >= 0 && s.y0 < h_)) return;
    const auto y = static_cast<std::ptrdiff_t>(s.y0);
    const unsigned char* at = data_ + y * stride_ + static_cast<std::ptrdiff_t>(s.x0) * 4;
    __builtin_prefetch(at, 1);
    if (y > 0) __builtin_prefetch(at - stride_, 1);
    if (y + 1 < h_) __builtin_prefetch(at + stride_, 1);
  }

  // The bands a segment may write to: its rows widened beyond any pixel
  // `segment` reaches (at most two rows past its ends), within the picture.
  std::pair<int, int> bands_of(const Segment& s, int band_rows) const {
    const double top = std::clamp(std::floor(std::min(s.y0, s.y1)) - 3, 0.0, double(h_ - 1));
    const double bottom = std::clamp(std::ceil(std::max(s.y0, s.y1)) + 3, 0.0, double(h_ - 1));
    return {static_cast<int>(top) / band_rows, static_cast<int>(bottom) / band_rows};
  }

  void paint_in_bands(int band_rows) {
    const int bands = (h_ + band_rows - 1) / band_rows;
    std::vector<std::size_t> first(static_cast<std::size_t>(bands) + 1, 0);
    for (const auto& s : queue_) {
      const auto [b0, b1] = bands_of(s, band_rows);
      for (int b = b0; b <= b1; ++b) ++first[static_cast<std::size_t>(b) + 1];
    }
    for (int b = 0; b < bands; ++b) first[b + 1] += first[b];
    banded_.resize(first.back());
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::uint32_t k = 0; k < queue_.size(); ++k) {
      const auto [b0, b1] = bands_of(queue_[k], band_rows);
      for (int b = b0; b <= b1; ++b) banded_[next[b]++] = k;
    }
    // A band's segments are read in drawing order, spread over the queue:
    // each is asked for a few places ahead.
    constexpr std::size_t kAhead = 16;
    for (int b = 0; b < bands; ++b) {
      const int rows_from = b * band_rows, rows_to = std::min(h_, rows_from + band_rows);
      for (std::size_t k = first[b]; k < first[b + 1]; ++k) {
        if (k + kAhead < first[b + 1]) __builtin_prefetch(&queue_[banded_[k + kAhead]]);
        segment(queue_[banded_[k]], rows_from, rows_to);
      }
    }
  }

  void blend(int x, int y, double coverage, const Rgb& c) {
    const auto a = static_cast<std::uint32_t>(coverage * 255 + 0.5);
    if (a == 0) return;
    auto* px = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_) + x;
    const std::uint32_t d = *px, k = 255 - a;
    // src * a + dst * (255 - a), divided by 255 and rounded, for two channels
    // at once in 16-bit lanes: no lane's sum passes 65535, so none carries.
    auto mix2 = [&](std::uint32_t src, std::uint32_t dst) {
      const std::uint32_t v = src * a + dst * k + 0x00800080u;
      return ((v + ((v >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
    };
    *px = mix2(std::uint32_t{c.r} << 16 | c.b, d & 0x00FF00FFu) |
          mix2(255u << 16 | c.g, (d >> 8) & 0x00FF00FFu) << 8;
  }

  // The segment's pixels in rows [rows_from, rows_to).
  void segment(const Segment& s, int rows_from, int rows_to) {
    const double x0 = s.x0, y0 = s.y0, x1 = s.x1, y1 = s.y1;
    const Rgb& c = s.colour;
    const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    auto coverage = [&](double cx, double cy) {
      double t = len2 > 0 ? ((cx - x0) * dx + (cy - y0) * dy) / len2 : 0;
      t = std::clamp(t, 0.0, 1.0);
      const double ex = cx - (x0 + t * dx), ey = cy - (y0 + t * dy), d2 = ex * ex + ey * ey;
      return d2 >= 1 ? 0.0 : 1.0 - std::sqrt(d2);
    };
    const bool shallow = std::fabs(dx) >= std::fabs(dy);
    // Walk the major axis; on each step the pixels within reach of the line.
    const double a0 = shallow ? std::min(x0, x1) : std::min(y0, y1), a1 = shallow ? std::max(x0, x1) : std::max(y0, y1);
    const double major_limit = shallow ? w_ : h_, minor_limit = shallow ? h_ : w_;
    // Pixel centres closer than one pixel to the segment: within 1 of its ends
    // along the major axis, within sqrt(2) of the line across it. Each bound
    // is clamped to the picture before it is rounded, which gives the same
    // pixels as rounding first and keeps the numbers in an int's range.
    int lo = static_cast<int>(std::floor(std::clamp(a0 - 0.5, 0.0, major_limit)));
    int hi = static_cast<int>(std::ceil(std::clamp(a1 + 0.5, 0.0, major_limit))) - 1;
    if (!shallow) lo = std::max(lo, rows_from), hi = std::min(hi, rows_to - 1);
    const double slope = shallow ? (dx != 0 ? dy / dx : 0) : (dy != 0 ? dx / dy : 0);
    const double base_major = shallow ? x0 : y0, base_minor = shallow ? y0 : x0;
    for (int i = lo; i <= hi; ++i) {
      const double centre = i + 0.5;
      const double along = std::clamp(centre, a0, a1);
      const double minor = base_minor + (along - base_major) * slope;
      if (!std::isfinite(minor)) continue;  // beyond any pixel
      int m_lo = static_cast<int>(std::floor(std::clamp(minor - 1.92, -1.0, minor_limit))) + 1;
      int m_hi = static_cast<int>(std::ceil(std::clamp(minor + 0.92, 0.0, minor_limit))) - 1;
      if (shallow) m_lo = std::max(m_lo, rows_from), m_hi = std::min(m_hi, rows_to - 1);
      for (int j = m_lo; j <= m_hi; ++j) {
        const int x = shallow ? i : j, y = shallow ? j : i;
        blend(x, y, coverage(x + 0.5, y + 0.5), c);
      }
    }
  }

  cairo_surface_t* surface_;
  int w_, h_;
  unsigned char* data_ = nullptr;
  int stride_ = 0;
  bool direct_ = false;
  std::vector<Segment> queue_;
  std::vector<std::uint32_t> banded_;  // places in `queue_`, band after band
};

// Cairo's 32-bit pixels (alpha, red, green, blue from the high byte down, in
// the machine's byte order) rewritten as bytes R, G, B, A.
void to_rgba(std::vector<std::uint8_t>& pixels) {
  std::uint8_t* p = pixels.data();
  const std::size_t n = pixels.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Bytes B, G, R, A: red and blue trade places, two pixels at a time.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      v = (v & 0xFF00FF00FF00FF00u) | ((v >> 16) & 0x000000FF000000FFu) | ((v & 0x000000FF000000FFu) << 16);
      std::memcpy(p + i, &v, 8);
    }
  }
  for (; i + 4 <= n; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, p + i, 4);
    p[i] = static_cast<std::uint8_t>(v >> 16);
    p[i + 1] = static_cast<std::uint8_t>(v >> 8);
    p[i + 2] = static_cast<std::uint8_t>(v);
    p[i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
}

PixelRect dirty_rect(const ScenePrimitive& prim, const ViewMap& m, std::uint32_t w, std::uint32_t h) {
  double half = 0;
  if (prim.stroke.kind == StrokeKind::DrawingUnits) half = prim.stroke.width * m.scale / 2;
  if (prim.stroke.kind == StrokeKind::DevicePixels) half = prim.stroke.width * m.r / 2;
  // A square cap of a slanted end reaches past the end point by up to half
  // the width on both axes; outside the rectangle its corner would be left
  // out of this group and stay in the layer for the next one.
  if (prim.stroke.kind == StrokeKind::DrawingUnits && prim.stroke.cap == 2) half *= std::numbers::sqrt2;
  double margin = std::max(half, 0.0) + 2;
  double left = m.offset_x + (prim.bounds.min_x - m.min_x) * m.scale - margin;
  double right = m.offset_x + (prim.bounds.max_x - m.min_x) * m.scale + margin;
  double top = (m.height - m.offset_y) - (prim.bounds.max_y - m.min_y) * m.scale - margin;
  double bottom = (m.height - m.offset_y) - (prim.bounds.min_y - m.min_y) * m.scale + margin;
  if (!std::isfinite(half) || std::isnan(left) || std::isnan(right) || std::isnan(top) || std::isnan(bottom))
    return {0, 0, static_cast<int>(w), static_cast<int>(h)};
  auto clampi = [](double v, std::uint32_t hi) { return static_cast<int>(std::clamp(v, 0.0, double(hi))); };
  return {clampi(std::floor(left), w), clampi(std::floor(top), h), clampi(std::ceil(right), w),
          clampi(std::ceil(bottom), h)};
}

}  // namespace

std::optional<RgbaImage> render_cad_scene(const CadScene& scene, const ViewRect& view, std::uint32_t width,
                                          std::uint32_t height, float pixel_ratio) {
  if (!(view.min_x <= view.max_x) || !(view.min_y <= view.max_y)) return std::nullopt;
  if (width < 1 || width > 8192 || height < 1 || height > 8192) return std::nullopt;
  if (std::uint64_t{width} * height > 16'777'216) return std::nullopt;
  double span_x = std::max(view.max_x - view.min_x, 0.0), span_y = std::max(view.max_y - view.min_y, 0.0);
  double sx = span_x == 0 ? INFINITY : width / span_x, sy = span_y == 0 ? INFINITY : height / span_y;
  double scale = std::min(sx, sy);
  if (!std::isfinite(scale) || !(scale > 0)) return std::nullopt;

  // Painted straight into the image's own pixels, on huge pages where the
  // system offers them (the strokes of a large drawing land all over the
  // picture, and with small pages most of their time went to address
  // translation misses); at the end only the channel order changes, in place.
  RgbaImage img;
  img.width = width;
  img.height = height;
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width)) != static_cast<int>(width * 4))
    return std::nullopt;  // 32-bit pixels are never padded
  // A white background is every byte 0xFF in either channel order: the one
  // pass that makes the pixels paints it.
  const bool white = scene.background == Rgb{255, 255, 255};
  try {
    reserve_huge(img.pixels, bytes);
    img.pixels.resize(bytes, white ? 0xFF : 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  Surface out(cairo_image_surface_create_for_data(img.pixels.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                  static_cast<int>(height), static_cast<int>(width * 4)));
  if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  Context cr(cairo_create(out.get()));
  if (!white) {
    cairo_set_source_rgb(cr.get(), scene.background.r / 255.0, scene.background.g / 255.0, scene.background.b / 255.0);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
  }
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);

  ViewMap m{view.min_x, view.min_y, scale, (width - span_x * scale) / 2, (height - span_y * scale) / 2, double(height),
            double(width), std::isfinite(pixel_ratio) && pixel_ratio > 0 ? double(pixel_ratio) : 1.0};
  double cx0 = view.min_x - m.offset_x / scale - 16 / scale, cx1 = view.max_x + m.offset_x / scale + 16 / scale;
  double cy0 = view.min_y - m.offset_y / scale - 16 / scale, cy1 = view.max_y + m.offset_y / scale + 16 / scale;
  if (cx0 > cx1) std::swap(cx0, cx1);
  if (cy0 > cy1) std::swap(cy0, cy1);

  auto visible = [&](const ScenePrimitive& p) {
    Bounds b = p.bounds;
    if (p.stroke.kind == StrokeKind::DrawingUnits) {
      double g = p.stroke.width / 2.0;
      b = {b.min_x - g, b.min_y - g, b.max_x + g, b.max_y + g};
    }
    // Checked before normalising: std::min and std::max pass over a NaN in
    // their second place and would leave bounds that look valid.
    if (std::isnan(b.min_x) || std::isnan(b.max_x) || std::isnan(b.min_y) || std::isnan(b.max_y)) return false;
    double x0 = std::min(b.min_x, b.max_x), x1 = std::max(b.min_x, b.max_x);
    double y0 = std::min(b.min_y, b.max_y), y1 = std::max(b.min_y, b.max_y);
    return x0 <= cx1 && x1 >= cx0 && y0 <= cy1 && y1 >= cy0;
  };

  HairlineCanvas hairlines(out.get(), width, height, scene.primitives.size());
  const auto& prims = scene.primitives;
  auto paint = [&](std::size_t k) {
    const ScenePrimitive& p = prims[k];
    if (HairlineCanvas::suits(p, m)) return hairlines.draw(p, m);
    hairlines.hand_back();
    draw_primitive(cr.get(), p, m);
  };
  Surface layer;
  Context layer_cr;
  std::size_t i = 0;
  while (i < prims.size()) {
    std::size_t end = i;
    std::uint16_t g = prims[i].group_id;
    bool has_erase = false;
    while (end < prims.size() && prims[end].group_id == g) has_erase |= prims[end++].erase != 0;
    if (g == 0) {
      for (std::size_t k = i; k < end; ++k)
        if (!prims[k].erase && visible(prims[k])) paint(k);
      i = end;
      continue;
    }
    double opacity = 1;
    if (g - 1u < scene.groups.size() && std::isfinite(scene.groups[g - 1].opacity))
      opacity = std::max(0.0, double(scene.groups[g - 1].opacity));
    if (opacity <= 0) {
      i = end;
      continue;
    }
    if (opacity >= 1 && !has_erase) {
      for (std::size_t k = i; k < end; ++k)
        if (visible(prims[k])) paint(k);
      i = end;
      continue;
    }
    hairlines.hand_back();
    PixelRect dirty;
    bool drew_paint = false;
    for (std::size_t k = i; k < end; ++k) {
      const auto& p = prims[k];
      if (!visible(p)) continue;
      if (p.erase && !drew_paint) continue;
      if (!layer) {
        layer = make_surface(width, height);
        if (!layer) return std::nullopt;
        layer_cr.reset(cairo_create(layer.get()));
      }
      draw_primitive(layer_cr.get(), p, m);
      if (!p.erase) {
        drew_paint = true;
        dirty.unite(dirty_rect(p, m, width, height));
      }
    }
    if (!dirty.empty()) {
      double a = std::isnan(opacity) ? 0 : std::clamp(std::min(opacity, 1.0), 0.0, 1.0);
      cairo_t* c = cr.get();
      cairo_save(c);
      cairo_identity_matrix(c);
      cairo_set_operator(c, CAIRO_OPERATOR_OVER);
      cairo_rectangle(c, dirty.left, dirty.top, dirty.right - dirty.left, dirty.bottom - dirty.top);
      cairo_clip(c);
      cairo_set_source_surface(c, layer.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_NEAREST);
      cairo_paint_with_alpha(c, a);
      cairo_restore(c);
      cairo_t* lc = layer_cr.get();
      cairo_save(lc);
      cairo_identity_matrix(lc);
      cairo_set_operator(lc, CAIRO_OPERATOR_CLEAR);
      cairo_rectangle(lc, dirty.left, dirty.top, dirty.right - dirty.left, dirty.bottom - dirty.top);
      cairo_fill(lc);
      cairo_restore(lc);
    }
    i = end;
  }

  hairlines.hand_back();
  cairo_surface_flush(out.get());
  cr.reset();
  out.reset();
  to_rgba(img.pixels);
  return img;
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height)));
  if (auto status = cairo_surface_status(s.get()); status != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string(cairo_status_to_string(status)));
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  int stride = cairo_image_surface_get_stride(s.get());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      row[x] = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
  }
  cairo_surface_mark_dirty(s.get());
  std::string out;
  auto writer = [](void* closure, const unsigned char* d, unsigned int n) -> cairo_status_t {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(d), n);
    return CAIRO_STATUS_SUCCESS;
  };
  if (auto status = cairo_surface_write_to_png_stream(s.get(), writer, &out); status != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string(cairo_status_to_string(status)));
  return out;
}

DrawingFormat drawing_format_for_extension(std::string_view ext) {
  std::string e(ext);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (e == "dwg") return DrawingFormat::Dwg;
  if (e == "dxf") return DrawingFormat::Dxf;
  return DrawingFormat::Unknown;
}

double skipped_fraction(std::uint64_t drawn, std::uint64_t skipped) {
  if (drawn == 0 && skipped == 0) return 0;
  return double(skipped) / (double(drawn) + double(skipped));
}

}  // namespace tw2::cad
