// Opening and rendering a generated DXF drawing of 1,000,000 lines at 2048 x
// 2048 pixels on one core (target: under one second). Rounds alternate the
// open and the render; the median CPU time of each and of both is printed,
// the system share of each, and the median wall time of both (which a loaded
// machine stretches), and a digest of the picture.
//   --lines=N   lines in the drawing (default 1000000)
//   --rounds=N  rounds (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/cad/drawing.hpp"
#include "tw2/cad/rasterise.hpp"

int main(int argc, char** argv) {
  auto lines_flag = bench::take_flag(argc, argv, "lines");
  auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  long lines = lines_flag ? std::atol(lines_flag->c_str()) : 1'000'000;
  int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 5;
  std::string dxf = "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1032\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  char buf[160];
  for (long i = 0; i < lines; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double ax = double(x % 100000) / 10, ay = double((x >> 20) % 100000) / 10;
    int n = std::snprintf(buf, sizeof buf, "0\nLINE\n5\n%lX\n8\n0\n10\n%.3f\n20\n%.3f\n11\n%.3f\n21\n%.3f\n", i + 1, ax, ay,
                          ax + double((x >> 40) % 100) / 10, ay + double((x >> 50) % 100) / 10);
    dxf.append(buf, n);
  }
  dxf += "0\nENDSEC\n0\nEOF\n";
  std::printf("%ld lines, %zu bytes of DXF\n", lines, dxf.size());
  std::vector<double> open_t, render_t, total_t, open_system_t, render_system_t, wall_t;
  for (int r = 0; r < rounds; ++r) {
    const auto w0 = std::chrono::steady_clock::now();
    auto t0 = bench::cpu_seconds(RUSAGE_SELF);
    auto d = tw2::cad::read_cad_info({reinterpret_cast<const std::uint8_t*>(dxf.data()), dxf.size()}, true,
                                     tw2::cad::kPreviewBudget);
    auto t1 = bench::cpu_seconds(RUSAGE_SELF);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      return 1;
    }
    const auto& b = d->bounds;
    auto img = tw2::cad::render_cad_scene(d->scene, {b.min_x, b.min_y, b.max_x, b.max_y}, 2048, 2048, 1.0f);
    auto t2 = bench::cpu_seconds(RUSAGE_SELF);
    wall_t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    if (!img) return 1;
    // Outside the timing: a digest of the picture, to show a change kept every pixel.
    std::uint64_t digest = 0xcbf29ce484222325u;
    for (std::uint8_t v : img->pixels) digest = (digest ^ v) * 0x100000001b3u;
    if (r == 0) std::printf("picture digest %016llx\n", static_cast<unsigned long long>(digest));
    open_t.push_back(t1.total() - t0.total());
    render_t.push_back(t2.total() - t1.total());
    total_t.push_back(t2.total() - t0.total());
    open_system_t.push_back(t1.system - t0.system);
    render_system_t.push_back(t2.system - t1.system);
    std::printf("round %d: open %.3f s (of which system %.3f s), render %.3f s (of which system %.3f s) CPU, "
                "both %.3f s wall\n",
                r + 1, open_t.back(), open_system_t.back(), render_t.back(), render_system_t.back(), wall_t.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median CPU: open %.3f s, render %.3f s, both %.3f s (target < 1 s); system share: open %.3f s, "
              "render %.3f s; both %.3f s wall\n",
              median(open_t), median(render_t), median(total_t), median(open_system_t), median(render_system_t),
              median(wall_t));
  return 0;
}
