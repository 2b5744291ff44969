/*
 * Measures the box a drawing would fill without drawing it. BoundsMeter receives drawing calls,
 * charges each accepted call to a budget, and widens one box through include(). Shape calls pass
 * half the stroke width as a margin, while text and images pass none. Text extents come from
 * TextMeasurer, which adds up character advances from the font database and caches them. A call
 * whose budget charge is refused leaves the box unchanged.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include "../gerber/text_format.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"

namespace tw2::file_metadata::kicad {

namespace {

constexpr double kPi = std::numbers::pi;

std::span<const std::uint8_t> bytes_of(std::string_view t) {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// Numbers of an SVG path text: pieces between letters and white space that
// read whole as a plain decimal number.
std::vector<double> path_numbers(std::string_view d) {
  std::vector<double> out;
  auto take = [&](std::string_view piece) {
    std::size_t p = 0;
    if (p < piece.size() && (piece[p] == '+' || piece[p] == '-')) ++p;
    bool digit = false, point = false;
    for (; p < piece.size(); ++p) {
      if (piece[p] >= '0' && piece[p] <= '9') {
        digit = true;
      } else if (piece[p] == '.' && !point) {
        point = true;
      } else {
        // One foreign character discards the whole piece. A comma is such a character and not a
        // separator, so "10,20" yields no number, while "10 20" yields two.
        return;
      }
    }
    if (!digit) return;
    out.push_back(gerber::plain_decimal(piece));
  };
  auto bytes = bytes_of(d);
  std::size_t pos = 0, start = 0;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    const char32_t c = gerber::next_code_point(bytes, pos);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || gerber::is_white_space(c)) {
      take(d.substr(start, at - start));
      start = pos;
    }
  }
  take(d.substr(start));
  return out;
}

}  // namespace

TextMeasurer::TextMeasurer() : fonts_(load_font_database()), enabled_(fonts_ && fonts_->has_faces()) {}

double TextMeasurer::advance(char32_t c, bool bold, bool italic) {
  // The code point sits above bit 16 and the style flags below it, so the same letter in bold and
  // in regular has separate cache entries.
  const std::uint64_t key = (static_cast<std::uint64_t>(c) << 16) | (bold ? 0x100 : 0) | (italic ? 1 : 0);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  // Once the cache is full, known characters keep their measured advance and new ones get the
  // fallback, which bounds both memory and font lookups for text with many distinct characters.
  if (!enabled_ || cache_.size() >= kMaxMeasuredCharacters) return kFallbackAdvance;
  auto measured = fonts_->advance(c == '\t' ? U' ' : c, bold, italic);
  const double a = measured && std::isfinite(*measured) && *measured > 0 ? *measured : kFallbackAdvance;
  cache_.emplace(key, a);
  return a;
}

// Returns the width of the widest line, not the sum of all lines. The final line has no line feed
// after it, so it is compared once more after the loop. A non-finite or negative result becomes 0.
double TextMeasurer::measure(std::string_view text, bool bold, bool italic, double character_width) {
  double widest = 0, line = 0;
  auto bytes = bytes_of(text);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const char32_t c = gerber::next_code_point(bytes, pos);
    if (c == '\n') {
      widest = std::max(widest, line);
      line = 0;
      continue;
    }
    // Control characters add no width, except the tab, which advance() measures as a space.
    if (c == '\r' || ((c < 0x20 || (c >= 0x7F && c < 0xA0)) && c != '\t')) continue;
    line += advance(c, bold, italic);
  }
  widest = std::max(widest, line);
  const double r = character_width / 0.72 * widest;
  return std::isfinite(r) && r >= 0 ? r : 0;
}

// The first finite point creates the box and later ones only widen it, so bounds_ stays empty
// until something measurable arrives.
void BoundsMeter::include(double x, double y, double m) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  if (!bounds_) {
    bounds_ = DrawBounds{x - m, y - m, x + m, y + m};
    return;
  }
  bounds_->min_x = std::min(bounds_->min_x, x - m);
  bounds_->min_y = std::min(bounds_->min_y, y - m);
  bounds_->max_x = std::max(bounds_->max_x, x + m);
  bounds_->max_y = std::max(bounds_->max_y, y + m);
}

void BoundsMeter::line(double x1, double y1, double x2, double y2, double width, const DrawColor&) {
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2) || !(width > 0) ||
      !std::isfinite(width))
    return;
  if (!budget_.take(8)) return;
  include(x1, y1, width / 2);
  include(x2, y2, width / 2);
}

void BoundsMeter::polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                           const FillStyle& fill) {
  if (points.empty()) return;
  if (!budget_.take(polyline_budget_cost(points, closed, fill.has_value()))) return;
  const double m = stroke ? stroke->width / 2 : 0;
  for (const auto& p : points) include(p.x, p.y, m);
}

void BoundsMeter::circle(double cx, double cy, double r, const StrokeStyle& stroke, const FillStyle&) {
  if (!std::isfinite(cx) || !std::isfinite(cy) || !(r > 0) || !std::isfinite(r)) return;
  if (!budget_.take(8)) return;
  include(cx, cy, r + (stroke ? stroke->width / 2 : 0));
}

// Works on the numbers alone and ignores the command letters. The first and last pairs count as
// end points. Exactly nine numbers are read as a move followed by one arc, whose bulge may reach
// beyond both ends.
void BoundsMeter::path(std::string_view d, const StrokeStyle& stroke, const FillStyle&, bool) {
  const auto cost = path_budget_cost(d);
  if (!cost || !budget_.take(*cost)) return;
  const auto n = path_numbers(d);
  const double m = stroke ? stroke->width / 2 : 0;
  if (n.size() < 4) return;
  include(n[0], n[1], m);
  include(n[n.size() - 2], n[n.size() - 1], m);
  if (n.size() != 9) return;
  const double x0 = n[0], y0 = n[1], rx = n[2], x1 = n[7], y1 = n[8];
  const bool large = n[5] != 0, sweep = n[6] != 0;
  const double hx = (x0 - x1) / 2, hy = (y0 - y1) / 2, e = hx * hx + hy * hy;
  if (!(e > 0) || rx == 0) return;
  // k scales the half chord, turned by a right angle, to reach the centre. For an arc from (1,0)
  // to (0,1) with radius 1, large 0 and sweep 1, e is 0.5 and k is 1, which puts the centre at
  // (0,0).
  double k = std::sqrt(std::max((rx * rx - e) / e, 0.0));
  if (large == sweep) k = -k;
  const double cx = (x0 + x1) / 2 + k * hy, cy = (y0 + y1) / 2 - k * hx;
  const double a0 = std::atan2(y0 - cy, x0 - cx);
  double d_angle = std::atan2(y1 - cy, x1 - cx) - a0;
  if (sweep && d_angle < 0) d_angle += 2 * kPi;
  if (!sweep && d_angle > 0) d_angle -= 2 * kPi;
  // A radius shorter than half the chord cannot span the ends; k is then 0 and the radius grows to
  // half the chord.
  const double r = std::max(std::fabs(rx), std::sqrt(e));
  for (double angle : {0.0, kPi / 2, kPi, 3 * kPi / 2}) {
    // t is the turn from the start to this axis extreme in the direction of travel. In the example
    // above, 0 and 90 degrees lie within the quarter turn and are included; 180 and 270 are not.
    double t = std::fmod(sweep ? angle - a0 : a0 - angle, 2 * kPi);
    if (t < 0) t += 2 * kPi;
    if (t <= std::fabs(d_angle)) include(cx + r * std::cos(angle), cy + r * std::sin(angle), m);
  }
}

// Builds the text box around the anchor, then mirrors, turns and shifts its four corners. The
// budget is charged before the style is checked, so text with an unusable size still costs.
void BoundsMeter::text(std::string_view text, const TextStyle& s, double x, double y) {
  if (text.empty()) return;
  if (!budget_.take(text_budget_cost(text))) return;
  if (!std::isfinite(x) || !std::isfinite(y) || !(s.size > 0) || !std::isfinite(s.size) || !std::isfinite(s.angle))
    return;
  const double char_width = s.width > 0 && std::isfinite(s.width) ? s.width : s.size;
  const double w = measurer_.measure(text, s.bold, s.italic, char_width);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const auto base = line_baselines(lines, s.size, s.line_spacing, s.v_justify);
  const double left = s.h_justify == 0 ? 0 : s.h_justify == 1 ? -w / 2 : -w;
  const double right = left + w;
  // Glyphs reach above the cap height and below the baseline (accents,
  // descenders); the box takes the face's full extent so it never crops.
  const double em = s.size / 0.72;
  // y grows downwards, so the smaller value is the higher edge.
  const double top = std::min(base.front() - s.size, base.front() - measurer_.fonts().ascent() * em);
  const double bottom = base.back() + measurer_.fonts().descent() * em;
  // Drawn with y down, the text turns clockwise on screen by -angle.
  const double t = -s.angle * kPi / 180, c = std::cos(t), sn = std::sin(t);
  const double mirror = s.mirrored ? -1 : 1;
  // All four corners are needed, because after a turn any of them can be the outermost one.
  for (auto [px, py] : {std::pair{left, top}, {right, top}, {right, bottom}, {left, bottom}}) {
    const double mx = px * mirror;
    include(x + c * mx - sn * py, y + sn * mx + c * py, 0);
  }
}

void BoundsMeter::image(std::string_view mime, std::string_view data, std::uint64_t size_figure, double x, double y,
                        double w, double h) {
  // The writer refuses such an image; measuring it would frame nothing.
  if (!image_arguments_valid(mime, data, x, y, w, h)) return;
  if (!budget_.take(size_figure / 32 + 8)) return;
  include(x, y, 0);
  include(x + w, y + h, 0);
}

}  // namespace tw2::file_metadata::kicad
