#pragma once
// Rendering a finished scene into pixels for one view, and the two small
// helpers the drawing readers' callers share. Pure functions: any number of
// renders of one scene may run at once on different threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/cad/scene.hpp"

namespace tw2::cad {

// 8 bits per channel, premultiplied alpha, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, R G B A

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &pixels[(std::size_t{y} * width + x) * 4]; }
};

struct ViewRect {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Renders `view` (drawing units) centred and letterboxed into width x height
// pixels. `pixel_ratio` scales device-pixel strokes (non-finite or <= 0 is 1).
// Nothing for an inverted or NaN view, a view of zero extent on both axes, a
// side outside 1..8192, more than 4096 * 4096 pixels, or a failed allocation.
std::optional<RgbaImage> render_cad_scene(const CadScene& scene, const ViewRect& view, std::uint32_t width,
                                          std::uint32_t height, float pixel_ratio);

// PNG bytes of an image, or the encoder's own text when it fails.
std::expected<std::string, std::string> encode_png(const RgbaImage& image);

enum class DrawingFormat { Dwg, Dxf, Unknown };

// "dwg" / "dxf" in any ASCII case; anything else is Unknown.
DrawingFormat drawing_format_for_extension(std::string_view extension);

// skipped / (drawn + skipped), 0 when both are 0.
double skipped_fraction(std::uint64_t drawn, std::uint64_t skipped);

}  // namespace tw2::cad
