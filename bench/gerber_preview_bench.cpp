// Pictures of every example layer that the gerbv package installs: our
// preview (read, draw, encode lossless WebP) against `gerbv -x png` of the
// same file at the same size. Both sides run in the same round, alternating,
// and are measured in CPU seconds (ours: this process; gerbv: its finished
// children). Printed: the median over files of gerbv's time / ours, and each
// file's figures. Flags: --rounds N (default 3), --size N (default 512),
// --stages=1 (ours only: CPU seconds spent reading, drawing, colouring and
// encoding, summed over all layers and rounds, and the memory the process
// holds afterwards and at its peak), --only TEXT (layers whose
// path holds TEXT).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_support.hpp"
#include "vossel/base/allocator.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::file_metadata::gerber;

int g_rounds = 3;
std::uint32_t g_size = 512;
bool g_stages = false;
std::string g_only;

struct Layer {
  fs::path file;
  std::string content;
  std::string ext;
  BoardFrame frame;
  std::uint32_t w = 0, h = 0;
};

std::vector<Layer> example_layers() {
  std::vector<Layer> out;
  const fs::path root = "/usr/share/doc/gerbv/examples";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().string().find(g_only) == std::string::npos) continue;
    Layer l{it->path(), {}, {}, {}, 0, 0};
    std::ifstream f(l.file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    l.content = ss.str();
    l.ext = l.file.extension().string();
    if (!l.ext.empty()) l.ext.erase(0, 1);
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(l.content.data()), l.content.size());
    auto c = classify_gerber_layers(bytes, l.ext);
    if (!c || c->layer.stopped) continue;
    auto b = layer_bounds(c->layer.objects);
    if (!b) continue;
    l.frame = frame_around(*b);
    std::tie(l.w, l.h) = picture_size(g_size, l.frame.width, l.frame.height);
    out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end(), [](const Layer& a, const Layer& b) { return a.file < b.file; });
  return out;
}

void BM_GerberPreviewVsGerbv(benchmark::State& state) {
  const auto layers = example_layers();
  const fs::path work = bench::make_work_dir("gerber_bench");
  std::vector<double> ratios;
  double ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    for (const auto& l : layers) {
      std::vector<double> ours, theirs;
      for (int r = 0; r < g_rounds; ++r) {
        const auto a = bench::cpu_seconds(RUSAGE_SELF);
        auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(l.content.data()), l.content.size());
        auto out = render_gerber_preview(bytes, g_size, l.file.string(), l.ext);
        benchmark::DoNotOptimize(out);
        const auto b = bench::cpu_seconds(RUSAGE_SELF);
        ours.push_back(b.total() - a.total());
        char origin[64], window[32], dpi[32];
        std::snprintf(origin, sizeof origin, "%.6fx%.6f", l.frame.x / 25.4, l.frame.y / 25.4);
        std::snprintf(window, sizeof window, "%ux%u", l.w, l.h);
        std::snprintf(dpi, sizeof dpi, "%.6f", l.w / (l.frame.width / 25.4));
        const auto c = bench::cpu_seconds(RUSAGE_CHILDREN);
        bench::run_tool({"gerbv", "-x", "png", "-o", (work / "g.png").string(), "--border=0",
                         std::string("--origin=") + origin, std::string("--window=") + window,
                         std::string("--dpi=") + dpi, l.file.string()});
        const auto d = bench::cpu_seconds(RUSAGE_CHILDREN);
        theirs.push_back(d.total() - c.total());
      }
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      const double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
      ours_total += o;
      theirs_total += t;
      if (o > 0) ratios.push_back(t / o);
      std::printf("%-70s ours %7.1f ms  gerbv %7.1f ms\n", l.file.c_str(), o * 1e3, t * 1e3);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  std::printf("layers %zu: median gerbv/ours CPU ratio %.2f; totals ours %.2f s, gerbv %.2f s (ratio %.2f)\n",
              layers.size(), median, ours_total, theirs_total, ours_total > 0 ? theirs_total / ours_total : 0.0);
  state.counters["median_ratio"] = median;
  std::error_code ec;
  fs::remove_all(work, ec);
}
BENCHMARK(BM_GerberPreviewVsGerbv)->Iterations(1)->Unit(benchmark::kSecond);

// Where our time goes: the steps of a single-layer picture one by one.
void stage_report() {
  const auto layers = example_layers();
  double read = 0, draw = 0, colour = 0, encode = 0;
  auto now = [] { return bench::cpu_seconds(RUSAGE_SELF).total(); };
  for (int r = 0; r < g_rounds; ++r) {
    for (const auto& l : layers) {
      auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(l.content.data()), l.content.size());
      double t0 = now();
      auto c = classify_gerber_layers(bytes, l.ext);
      double t1 = now();
      read += t1 - t0;
      if (!c) continue;
      auto cov = rasterize_layer(c->layer, l.frame, l.w, l.h);
      double t2 = now();
      draw += t2 - t1;
      if (!cov) continue;
      auto picture = composite_over_background(*cov, kBackground, layer_kind_colour(c->kind), 255);
      double t3 = now();
      colour += t3 - t2;
      if (!picture) continue;
      auto out = encode_webp_picture(picture->words.get(), l.w, l.h);
      benchmark::DoNotOptimize(out);
      encode += now() - t3;
    }
  }
  std::printf("layers %zu x %d rounds, CPU s: read %.3f, draw %.3f, colour %.3f, encode %.3f\n", layers.size(),
              g_rounds, read, draw, colour, encode);
  // What the allocator keeps between previews shows in the resident set
  // once they are done.
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("resident afterwards %.1f MiB, peak %.1f MiB\n", resident * (sysconf(_SC_PAGESIZE) / 1048576.0),
              usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // The desktop program starts with the same allocator settings.
  vossel::base::mimalloc_backend();
  if (auto r = bench::take_flag(argc, argv, "rounds")) g_rounds = std::max(1, std::atoi(r->c_str()));
  if (auto s = bench::take_flag(argc, argv, "size")) g_size = static_cast<std::uint32_t>(std::max(1, std::atoi(s->c_str())));
  g_stages = bench::take_flag(argc, argv, "stages").has_value();
  if (auto only = bench::take_flag(argc, argv, "only")) g_only = *only;
  if (g_stages) {
    stage_report();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
