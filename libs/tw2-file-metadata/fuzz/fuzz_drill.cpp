// The Excellon reader and the rasteriser on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/gerber/drill.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::gerber;
  const auto layer = read_drill_file(std::span<const std::uint8_t>(data, size));
  if (auto b = layer_bounds(layer.objects); b && !layer.stopped) {
    // One unit of margin on each side: bounds from 0 to 10 give origin -1 and size 12. A layer of
    // a single point still gets a frame 2 wide, not 0.
    const BoardFrame frame{b->x0 - 1, b->y0 - 1, b->x1 - b->x0 + 2, b->y1 - b->y0 + 2};
    (void)rasterize_layer(layer, frame, 64, 64);
  }
  return 0;
}
