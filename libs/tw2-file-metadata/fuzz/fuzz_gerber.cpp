// Gerber commands, the interpreter, the rasteriser and the colouring of its
// coverage on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::gerber;
  const auto layer = interpret_gerber_file(std::span<const std::uint8_t>(data, size));
  if (auto b = layer_bounds(layer.objects); b && !layer.stopped) {
    const BoardFrame frame{b->x0 - 1, b->y0 - 1, b->x1 - b->x0 + 2, b->y1 - b->y0 + 2};
    if (auto coverage = rasterize_layer(layer, frame, 64, 64))
      (void)composite_over_background(*coverage, {0x1F, 0x21, 0x24}, {0xC8, 0x83, 0x3C}, 255);
  }
  return 0;
}
