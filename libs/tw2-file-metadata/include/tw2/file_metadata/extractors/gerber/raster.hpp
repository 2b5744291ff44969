#pragma once
// Paints Gerber and drill layers into coverage pixmaps for a frame of board
// space, and colours through them onto a picture. A layer whose bounding
// boxes would touch more than 128 times the picture's pixels is refused
// before any pixel is drawn.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/draw_object.hpp"
#include "tw2/file_metadata/extractors/gerber/layer.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr std::uint64_t kPixelBudgetFactor = 128;

// The rectangle of board space (millimetres, y up) that a picture shows.
struct BoardFrame {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Bounds {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Union; NaN never wins a minimum or maximum.
Bounds unite(const Bounds& a, const Bounds& b);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// W x H pixels, 8-bit premultiplied; owns its cairo image surface. A mask
// holds coverage alone (one byte a pixel, a quarter of the memory to draw
// through) and reads as white of that coverage.
class Pixmap {
 public:
  static std::optional<Pixmap> create(std::uint32_t width, std::uint32_t height);
  static std::optional<Pixmap> create_mask(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  void fill(Rgb colour, std::uint8_t alpha);
  // Draws `other` over this pixmap at (0, 0) with destination-out (`erase`)
  // or destination-in.
  void combine(const Pixmap& other, bool erase);
  // Pixel (x, y) as R, G, B, A bytes (premultiplied).
  std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) const;
  // All pixels as unpremultiplied RGBA rows.
  std::vector<std::uint8_t> rgba() const;
  // The pixels in place as 0xAARRGGBB words, and the row stride in words,
  // when every pixel is opaque (then the premultiplied form is the plain
  // one) and this is no mask; nothing otherwise. Valid while the pixmap lives and is not drawn on.
  std::optional<std::pair<const std::uint32_t*, std::size_t>> opaque_argb() const;
  void* surface() const { return surface_.get(); }

 private:
  struct Release {
    void operator()(void* s) const;
  };
  static std::optional<Pixmap> make(std::uint32_t width, std::uint32_t height, bool mask);
  // Pixel (x, y) as a premultiplied 0xAARRGGBB word, masks included.
  std::uint32_t word(std::uint32_t x, std::uint32_t y) const;
  std::unique_ptr<void, Release> surface_;
  std::uint32_t width_ = 0, height_ = 0;
  bool mask_ = false;
};

std::optional<Bounds> path_bounds(const Path& path);
std::optional<Bounds> object_bounds(const DrawObject& object);
std::optional<Bounds> layer_bounds(const std::vector<DrawObject>& objects);

// Coverage of the layer (a mask), or nothing for a
// degenerate frame or size, a refused pixel budget (reported on standard
// error, and in `*over_budget` when given) or a pixmap that cannot be made
// or drawn whole.
std::optional<Pixmap> rasterize_layer(const GerberLayer& layer, const BoardFrame& frame, std::uint32_t width,
                                      std::uint32_t height, bool* over_budget = nullptr);

// The refusal of the pixel budget, as the standard-error line gives it.
inline constexpr const char* kPixelBudgetText = "drawing would touch more than 128 times the picture's pixels; no picture";

// Paints `colour` at `alpha` through `coverage` onto `picture`; nothing when
// their sizes differ.
void composite_layer(const Pixmap& coverage, Rgb colour, std::uint8_t alpha, Pixmap& picture);

// The picture that filling with opaque `background` and then
// `composite_layer` (colour, alpha) through the mask `coverage` give, as
// 0xAARRGGBB words row by row, without painting it: each pixel depends only
// on its coverage byte, so the 256 possible pixels are painted once and
// looked up. `drawn` tells whether any pixel differs from the background.
struct OpaqueWords {
  std::unique_ptr<std::uint32_t[]> words;
  bool drawn = false;
};
std::optional<OpaqueWords> composite_over_background(const Pixmap& coverage, Rgb background, Rgb colour,
                                                     std::uint8_t alpha);

}  // namespace tw2::file_metadata::gerber
