// libFuzzer target: any bytes read as a drawing must fail cleanly or give a
// scene that renders.
#include <cstdint>
#include <span>

#include "tw2/cad/drawing.hpp"
#include "tw2/cad/rasterise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = tw2::cad::read_cad_info(std::span<const std::uint8_t>(data, size), true, 20'000);
  if (d && !d->bounds.empty()) {
    const auto& b = d->bounds;
    (void)tw2::cad::render_cad_scene(d->scene, {b.min_x, b.min_y, b.max_x, b.max_y}, 64, 64, 1.0f);
  }
  return 0;
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
