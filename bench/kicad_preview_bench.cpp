// Previews of every schematic and board of the KiCad demo projects (read,
// draw, rasterise, encode lossless WebP) at 256 pixels, in CPU seconds.
// Printed: each file's median over the rounds and the median over files
// (target: under 200 ms). Flags: --rounds N (default 3), --size N (default 256).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator.hpp"
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"

int main(int argc, char** argv) {
  // The desktop program starts with the same allocator settings.
  vossel::base::mimalloc_backend();
  namespace fs = std::filesystem;
  auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  auto size_flag = bench::take_flag(argc, argv, "size");
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 3;
  const auto size = static_cast<std::uint32_t>(size_flag ? std::max(1, std::atoi(size_flag->c_str())) : 256);
  struct File {
    fs::path path;
    std::string content;
    std::vector<double> seconds;
  };
  std::vector<File> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/usr/share/kicad/demos", ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    if (!it->is_regular_file() || (ext != ".kicad_sch" && ext != ".kicad_pcb")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files.push_back({it->path(), ss.str(), {}});
  }
  if (files.empty()) {
    std::fprintf(stderr, "no KiCad demo files: install kicad-demos (scripts/bootstrap)\n");
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  std::fflush(stderr);
  for (int r = 0; r < rounds; ++r)
    for (auto& f : files) {
      const auto t0 = bench::cpu_seconds(RUSAGE_SELF);
      auto out = tw2::file_metadata::kicad::extract_kicad_picture(
          {reinterpret_cast<const std::uint8_t*>(f.content.data()), f.content.size()}, size);
      const auto t1 = bench::cpu_seconds(RUSAGE_SELF);
      if (!out || !out->thumbnail)
        std::fprintf(stderr, "no picture: %s: %s\n", f.path.c_str(), out ? "" : out.error().text().c_str());
      f.seconds.push_back(t1.total() - t0.total());
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> per_file;
  for (const auto& f : files) {
    per_file.push_back(median(f.seconds));
    std::printf("%8.1f ms  %s\n", per_file.back() * 1000, f.path.c_str());
  }
  std::printf("%zu files, median %.1f ms, slowest %.1f ms (target: median under 200 ms)\n", files.size(),
              median(per_file) * 1000, *std::max_element(per_file.begin(), per_file.end()) * 1000);
  return 0;
}
