/*
 * Builds an SVG document as text, with one string per layer. The drawing calls append elements to
 * the layer last chosen by select_layer, and stroked shapes use the dash last set by set_dash.
 * Each shape, text or image is charged to budget_ before it is written; when the charge is refused
 * or count_only is set, no markup results. finish joins the layers in index order, leaves out
 * texts too large for the view and closes groups still open, and it uses up the writer.
 */
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace tw2::file_metadata::kicad {

namespace {

// An alpha that is not finite counts as opaque.
double clamped_alpha(double a) { return std::isfinite(a) ? std::clamp(a, 0.0, 1.0) : 1.0; }
bool finite(double v) { return std::isfinite(v); }
bool positive(double v) { return v > 0 && std::isfinite(v); }

}  // namespace

std::string format_svg_number(double value) {
  if (!std::isfinite(value)) return "0";
  // With this clamp the longest result, -1000000000.0000, has 16 characters, so the buffer below
  // is large enough and the conversion's error code need not be looked at.
  value = std::clamp(value, -1e9, 1e9);
  // to_chars, unlike printf, ignores the process locale: under a locale with
  // a decimal comma (GTK sets LC_NUMERIC from the environment) every number
  // would otherwise break the document.
  char buf[48];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  std::string s(buf, written.ptr);
  if (s.find('.') != std::string::npos) {
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// Expects UTF-8 and leaves out control characters other than tab, line feed and carriage return.
// The apostrophe is not escaped, so attribute values built from the result must stand in double
// quotes.
std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF are not characters XML may hold.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // With the loop's own step this passes over all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Opacity goes into an attribute of its own, written only below 1: fill at alpha 0.5 adds
// fill-opacity of 0.5.
std::string color_attribute(std::string_view name, const DrawColor& c) {
  std::string out = " " + std::string(name) + "=\"rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                    std::to_string(c.b) + ")\"";
  const double a = clamped_alpha(c.alpha);
  if (a < 1) out += " " + std::string(name) + "-opacity=\"" + format_svg_number(a) + "\"";
  return out;
}

std::string fill_attribute(const FillStyle& fill) { return fill ? color_attribute("fill", *fill) : " fill=\"none\""; }

// At least one layer must exist: select_layer subtracts one from the count, and the drawing calls
// index layers_ without a check.
SvgWriter::SvgWriter(std::size_t layers) : layers_(std::max<std::size_t>(layers, 1)) {}

// An absent stroke and one whose width is zero, negative or not finite both come out as "none".
std::string SvgWriter::stroke_attributes(const StrokeStyle& stroke) const {
  if (!stroke || !positive(stroke->width)) return " stroke=\"none\"";
  std::string out = color_attribute("stroke", stroke->color) + " stroke-width=\"" + format_svg_number(stroke->width) +
                    "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"";
  if (dash_) out += " stroke-dasharray=\"" + *dash_ + "\"";
  return out;
}

// The pattern is worked out from the width given here, not from the later stroke's width, and
// stays in force until the next call. A style without a pattern returns to solid lines.
void SvgWriter::set_dash(std::uint8_t style, double width) {
  auto pattern = dash_pattern_for_line_style(style, width);
  if (!pattern) {
    dash_.reset();
    return;
  }
  std::string s;
  for (std::size_t k = 0; k < pattern->size(); ++k) s += (k ? " " : "") + format_svg_number((*pattern)[k]);
  dash_ = std::move(s);
}

// An index past the end selects the last layer.
void SvgWriter::select_layer(std::size_t index) { current_ = std::min(index, layers_.size() - 1); }

void SvgWriter::line(double x1, double y1, double x2, double y2, double width, const DrawColor& color) {
  if (!finite(x1) || !finite(y1) || !finite(x2) || !finite(y2) || !positive(width)) return;
  // take comes first in the condition so that a count_only run is charged as well.
  if (!budget_.take(8) || budget_.count_only) return;
  const auto f = format_svg_number;
  layers_[current_].text += "<line x1=\"" + f(x1) + "\" y1=\"" + f(y1) + "\" x2=\"" + f(x2) + "\" y2=\"" + f(y2) +
                            "\"" + stroke_attributes(Stroke{width, color}) + "/>";
}

void SvgWriter::polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                         const FillStyle& fill) {
  if (points.empty()) return;
  // The charge comes before the points are looked at, so a single point or a list with a bad
  // coordinate is still paid for. One coordinate that is not finite drops the whole shape.
  if (!budget_.take(polyline_budget_cost(points, closed, fill.has_value())) || budget_.count_only || points.size() == 1) return;
  for (const auto& p : points)
    if (!finite(p.x) || !finite(p.y)) return;
  std::string pts;
  for (std::size_t k = 0; k < points.size(); ++k)
    pts += (k ? " " : "") + format_svg_number(points[k].x) + "," + format_svg_number(points[k].y);
  layers_[current_].text += std::string("<") + (closed ? "polygon" : "polyline") + " points=\"" + pts + "\"" +
                            fill_attribute(fill) + stroke_attributes(stroke) + "/>";
}

void SvgWriter::circle(double cx, double cy, double r, const StrokeStyle& stroke, const FillStyle& fill) {
  if (!finite(cx) || !finite(cy) || !positive(r)) return;
  if (!budget_.take(8) || budget_.count_only) return;
  const auto f = format_svg_number;
  layers_[current_].text += "<circle cx=\"" + f(cx) + "\" cy=\"" + f(cy) + "\" r=\"" + f(r) + "\"" +
                            fill_attribute(fill) + stroke_attributes(stroke) + "/>";
}

void SvgWriter::path(std::string_view d, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd) {
  const auto cost = path_budget_cost(d);
  // Path data for which no cost can be worked out is not drawn.
  if (!cost || !budget_.take(*cost) || budget_.count_only) return;
  layers_[current_].text += "<path d=\"" + escape_xml_text(d) + "\"" + fill_attribute(fill) +
                            stroke_attributes(stroke) + (even_odd ? " fill-rule=\"evenodd\"" : "") + "/>";
}

void SvgWriter::text(std::string_view text, const TextStyle& s, double x, double y) {
  if (text.empty()) return;
  if (!budget_.take(text_budget_cost(text)) || budget_.count_only) return;
  if (!finite(x) || !finite(y) || !positive(s.size) || !finite(s.angle)) return;
  std::vector<std::string> lines;
  std::size_t start = 0;
  bool any = false;
  for (;;) {
    // Splits at line feeds and drops carriage returns, so CR LF endings work too. Empty lines stay
    // in the list because the baselines depend on the line count, but they get no tspan.
    auto lf = text.find('\n', start);
    std::string line(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
    std::erase(line, '\r');
    lines.push_back(escape_xml_text(line));
    any = any || !lines.back().empty();
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (!any) return;
  const auto baselines = line_baselines(lines.size(), s.size, s.line_spacing, s.v_justify);
  const auto f = format_svg_number;
  // SVG applies the rightmost transform first: the glyphs are stretched, mirrored, rotated and
  // only then moved to x, y. The angle is negated because a positive SVG rotation turns clockwise
  // on screen.
  std::string transform = "translate(" + f(x) + " " + f(y) + ")";
  if (f(s.angle) != "0") transform += " rotate(" + f(-s.angle) + ")";
  if (s.mirrored) transform += " scale(-1 1)";
  // Width over size is a horizontal stretch: width 3 at size 2 scales x by 1.5.
  if (positive(s.width) && f(s.width / s.size) != "1") transform += " scale(" + f(s.width / s.size) + " 1)";
  std::string out = "<text transform=\"" + transform + "\" font-family=\"sans-serif\" font-size=\"" +
                    f(s.size / 0.72) + "\" text-anchor=\"" +
                    (s.h_justify == 1 ? "middle" : s.h_justify == 2 ? "end" : "start") + "\"" +
                    color_attribute("fill", s.color);
  if (s.bold) out += " font-weight=\"bold\"";
  if (s.italic) out += " font-style=\"italic\"";
  out += " xml:space=\"preserve\">";
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty()) out += "<tspan x=\"0\" y=\"" + f(baselines[i]) + "\">" + lines[i] + "</tspan>";
  Layer& layer = layers_[current_];
  const double stretch = positive(s.width) ? std::max(1.0, s.width / s.size) : 1.0;
  // Records the element's byte range before it is appended, so that finish can cut it out; 7 is
  // the length of the closing text tag. The last value is the font size times any widening: size
  // 1.44 with width 2.88 gives 2 * 2 = 4. Narrowed text keeps its full font size here.
  layer.texts.push_back({layer.text.size(), layer.text.size() + out.size() + 7, s.size / 0.72 * stretch});
  layer.text += out + "</text>";
}

// data must already be base64 text. The cost follows size_figure, not the length of data: 3200
// costs 3200 / 32 + 8 = 108.
void SvgWriter::image(std::string_view mime, std::string_view data, std::uint64_t size_figure, double x, double y,
                      double w, double h) {
  if (!image_arguments_valid(mime, data, x, y, w, h)) return;
  if (!budget_.take(size_figure / 32 + 8) || budget_.count_only) return;
  const auto f = format_svg_number;
  layers_[current_].text += "<image x=\"" + f(x) + "\" y=\"" + f(y) + "\" width=\"" + f(w) + "\" height=\"" + f(h) +
                            "\" preserveAspectRatio=\"none\" href=\"data:" + std::string(mime) + ";base64," +
                            std::string(data) + "\"/>";
}

// Groups are counted per layer, so the matching end must come while the same layer is selected. A
// count_only run opens none, and its end calls then find a count of zero and do nothing.
void SvgWriter::begin_opacity_group(double opacity) {
  if (budget_.count_only) return;
  layers_[current_].text += "<g opacity=\"" + format_svg_number(clamped_alpha(opacity)) + "\">";
  ++layers_[current_].open_groups;
}

void SvgWriter::end_opacity_group() {
  auto& layer = layers_[current_];
  if (layer.open_groups == 0) return;
  layer.text += "</g>";
  --layer.open_groups;
}

std::string SvgWriter::finish(const ViewBox& v, const DrawColor& background) && {
  std::size_t capacity = layers_.empty() ? 512 : 520;
  for (const auto& l : layers_) capacity += l.text.size() + 8;
  std::string out;
  out.reserve(capacity);
  const auto f = format_svg_number;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + f(v.x) + " " + f(v.y) + " " + f(v.width) + " " +
         f(v.height) + "\" width=\"" + f(v.width) + "\" height=\"" + f(v.height) + "\">";
  out += "<rect x=\"" + f(v.x) + "\" y=\"" + f(v.y) + "\" width=\"" + f(v.width) + "\" height=\"" + f(v.height) +
         "\"" + color_attribute("fill", background) + "/>";
  const double longer = std::max(v.width, v.height);
  // A view without a usable size sets no limit, so all texts stay.
  const double max_em = std::isfinite(longer) && longer > 0 ? kMaxTextToView * longer : INFINITY;
  for (auto& l : layers_) {
    std::size_t from = 0;
    // The ranges were recorded in rising order, so one sweep copies the stretches between the
    // dropped ones. With 100 bytes and an oversized text at 20 to 50, bytes 0 to 20 and 50 to 100
    // are kept.
    for (const auto& t : l.texts) {
      if (!(t.em > max_em)) continue;
      out.append(l.text, from, t.begin - from);
      from = t.end;
    }
    out.append(l.text, from, std::string::npos);
    // Without these closing tags an unfinished group would make the document ill-formed.
    for (std::size_t k = 0; k < l.open_groups; ++k) out += "</g>";
  }
  out += "</svg>";
  layers_.clear();
  return out;
}

}  // namespace tw2::file_metadata::kicad
