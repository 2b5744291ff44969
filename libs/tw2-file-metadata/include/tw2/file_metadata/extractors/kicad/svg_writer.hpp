#pragma once
// A DrawingSink that writes SVG element text into per-layer buffers and
// joins them into one document.

#include <string>
#include <vector>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"

namespace tw2::file_metadata::kicad {

struct ViewBox {
  double x = 0, y = 0, width = 0, height = 0;
};

class SvgWriter final : public DrawingSink {
 public:
  // At least one layer always exists.
  explicit SvgWriter(std::size_t layers);

  void set_dash(std::uint8_t line_style, double stroke_width) override;
  void clear_dash() override { dash_.reset(); }
  void select_layer(std::size_t index) override;
  void line(double x1, double y1, double x2, double y2, double width, const DrawColor& color) override;
  void polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                const FillStyle& fill) override;
  void circle(double cx, double cy, double radius, const StrokeStyle& stroke, const FillStyle& fill) override;
  void path(std::string_view svg_path, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd) override;
  void text(std::string_view text, const TextStyle& style, double x, double y) override;
  void image(std::string_view mime, std::string_view base64, std::uint64_t size_figure, double x, double y,
             double width, double height) override;
  void begin_opacity_group(double opacity) override;
  void end_opacity_group() override;

  // The document: the view box filled with `background`, then every layer in
  // order with its open groups closed. Consumes the writer's buffers. A text
  // whose letters are more than kMaxTextToView times the view's longer side
  // is left out: on a picture of at most 4096 pixels its glyphs would pass
  // 16,384 pixels, which the font machinery refuses with warnings on
  // standard error, and the picture would show a piece of one letter.
  std::string finish(const ViewBox& view, const DrawColor& background) &&;

  static constexpr double kMaxTextToView = 4;

 private:
  struct TextSpan {
    std::size_t begin = 0, end = 0;  // in the layer's text
    double em = 0;                   // widest letter size, user units
  };
  struct Layer {
    std::string text;
    std::size_t open_groups = 0;
    std::vector<TextSpan> texts;
  };
  std::string stroke_attributes(const StrokeStyle& stroke) const;
  std::vector<Layer> layers_;
  std::size_t current_ = 0;
  std::optional<std::string> dash_;
};

// Exactly 4 decimals, trailing zeros and point removed, clamped to +-1e9,
// non-finite as "0", "-0" as "0".
std::string format_svg_number(double value);
std::string escape_xml_text(std::string_view text);
std::string color_attribute(std::string_view name, const DrawColor& color);
std::string fill_attribute(const FillStyle& fill);

}  // namespace tw2::file_metadata::kicad
