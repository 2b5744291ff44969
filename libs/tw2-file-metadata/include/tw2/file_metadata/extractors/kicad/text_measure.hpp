#pragma once
// Text widths with the system fonts (fontconfig finds them, FreeType loads
// them, HarfBuzz gives the advances) and BoundsMeter, the DrawingSink that
// draws nothing and only grows the bounding box of what would be drawn.
//
// The font database is created once, under a one-time guard, and then read
// without locks from any thread; measurers and meters belong to one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr std::size_t kMaxMeasuredCharacters = 512;
inline constexpr double kFallbackAdvance = 0.6;  // em

class FontDatabase {
 public:
  ~FontDatabase();
  FontDatabase(const FontDatabase&) = delete;
  FontDatabase& operator=(const FontDatabase&) = delete;
  // Family used for "sans-serif": the first of Arial, Liberation Sans,
  // Helvetica, DejaVu Sans, Noto Sans, Ubuntu that is installed, else the
  // first installed family, else "Arial".
  const std::string& sans_serif_family() const { return sans_; }
  bool has_faces() const { return faces_ > 0; }
  // Advance of `c` in em for the sans-serif face of that weight and style;
  // nothing when no face can give one.
  std::optional<double> advance(char32_t c, bool bold, bool italic) const;
  // Extent of the sans-serif face above and below the baseline, in em.
  double ascent() const { return ascent_; }
  double descent() const { return descent_; }

 private:
  friend std::shared_ptr<const FontDatabase> load_font_database();
  FontDatabase() = default;
  struct Face;
  std::string sans_ = "Arial";
  std::size_t faces_ = 0;
  double ascent_ = 0.95, descent_ = 0.25;
  std::array<Face*, 4> styles_{};  // regular, bold, italic, bold italic
  void* library_ = nullptr;        // FT_Library
};

std::shared_ptr<const FontDatabase> load_font_database();

class TextMeasurer {
 public:
  // Measures for real when the font database holds at least one face.
  TextMeasurer();
  // Widest line of `text`, for text height 1 per em, times
  // character_width / 0.72; 0 when not finite or negative.
  double measure(std::string_view text, bool bold, bool italic, double character_width);
  std::size_t cached() const { return cache_.size(); }
  const FontDatabase& fonts() const { return *fonts_; }
  bool enabled() const { return enabled_; }

 private:
  double advance(char32_t c, bool bold, bool italic);
  std::shared_ptr<const FontDatabase> fonts_;
  std::unordered_map<std::uint64_t, double> cache_;
  bool enabled_ = false;
};

struct DrawBounds {
  double min_x, min_y, max_x, max_y;
};

class BoundsMeter final : public DrawingSink {
 public:
  std::optional<DrawBounds> bounds() const { return bounds_; }
  TextMeasurer& measurer() { return measurer_; }

  void set_dash(std::uint8_t, double) override {}
  void clear_dash() override {}
  void select_layer(std::size_t) override {}
  void line(double x1, double y1, double x2, double y2, double width, const DrawColor& color) override;
  void polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                const FillStyle& fill) override;
  void circle(double cx, double cy, double radius, const StrokeStyle& stroke, const FillStyle& fill) override;
  void path(std::string_view svg_path, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd) override;
  void text(std::string_view text, const TextStyle& style, double x, double y) override;
  void image(std::string_view mime, std::string_view base64, std::uint64_t size_figure, double x, double y,
             double width, double height) override;
  void begin_opacity_group(double) override {}
  void end_opacity_group() override {}

 private:
  void include(double x, double y, double margin);
  std::optional<DrawBounds> bounds_;
  TextMeasurer measurer_;
};

}  // namespace tw2::file_metadata::kicad
