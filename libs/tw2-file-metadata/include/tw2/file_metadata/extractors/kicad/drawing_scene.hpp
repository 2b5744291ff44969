#pragma once
// The drawing sink of the interactive drawing preview: the electronics
// drawers draw straight into layers of vector entries, which are then handed
// to the CAD renderer's scene (y flipped, layer by layer, translucent colours
// blended into the background) instead of going through SVG text.
// Budget, validity checks and costs are those of `SvgWriter`, so a drawing
// too complex for one sink is too complex for every sink.
// One drawer owns a scene; not thread-safe.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "tw2/cad/scene.hpp"
#include "tw2/cad/text/fonts.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

namespace tw2::file_metadata::kicad {

// The CAD scene's own primitive limit, set when the scene is made.
inline constexpr std::uint64_t kSceneEntryLimit = 1'500'000;

class DrawingScene final : public DrawingSink {
 public:
  // At least one layer always exists.
  explicit DrawingScene(std::size_t layers);

  void set_dash(std::uint8_t line_style, double stroke_width) override;
  void clear_dash() override { dash_.reset(); }
  void select_layer(std::size_t index) override;
  void line(double x1, double y1, double x2, double y2, double width, const DrawColor& color) override;
  void polyline(const std::vector<DrawPoint>& points, bool closed, const StrokeStyle& stroke,
                const FillStyle& fill) override;
  void circle(double cx, double cy, double radius, const StrokeStyle& stroke, const FillStyle& fill) override;
  // Absolute M, L, C, A and Z; anything else ends the path where it stands.
  void path(std::string_view svg_path, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd) override;
  void text(std::string_view text, const TextStyle& style, double x, double y) override;
  // Checked and charged, then only counted as skipped: the scene draws no pictures.
  void image(std::string_view mime, std::string_view base64, std::uint64_t size_figure, double x, double y,
             double width, double height) override;
  void begin_opacity_group(double opacity) override;
  void end_opacity_group() override;

  const SkippedKinds& skipped_kinds() const { return skipped_; }

 private:
  friend struct SceneHandOver;
  struct Entry {
    enum class Kind : std::uint8_t { Fill, Stroke, Begin, End };
    Kind kind = Kind::Fill;
    std::vector<cad::Contour> contours;  // scene coordinates, y up
    DrawColor color;
    double width = 0;  // strokes
    std::shared_ptr<const std::vector<float>> dash;
    double opacity = 1;  // Begin
    std::uint64_t sequence = 0;
  };
  struct Layer {
    std::vector<Entry> entries;
    std::size_t open_groups = 0;
  };
  // Fill (even-odd grouped when asked) then stroke, as SVG paints a shape.
  void add_shape(std::vector<cad::Contour> contours, const StrokeStyle& stroke, const FillStyle& fill, bool even_odd);
  const cad::LoadedFace* face();

  std::vector<Layer> layers_;
  std::size_t current_ = 0;
  std::shared_ptr<const std::vector<float>> dash_;
  std::uint64_t sequence_ = 0;
  cad::FontCache fonts_;
  std::shared_ptr<cad::LoadedFace> face_;
  bool face_looked_up_ = false;
  SkippedKinds skipped_;
};

enum class SceneFinishError { TooComplex, Empty };

// The CAD scene of a finished drawing: the view box (y down, as drawn) as its
// bounds, `background` behind it, one layer "Layer {n}" per layer that holds
// entries (n counts every layer from 1). Skipped kinds go to standard error.
std::expected<cad::CadScene, SceneFinishError> finish_drawing_scene(DrawingScene&& scene, const ViewBox& view,
                                                                    const DrawColor& background);

// Contours of one even-odd fill grouped into outlines with their holes: the
// first contour with an area fixes the outer orientation; a later contour of
// the other orientation is a hole of the group before it.
std::vector<std::vector<cad::Contour>> group_even_odd(std::vector<cad::Contour> contours);

}  // namespace tw2::file_metadata::kicad
