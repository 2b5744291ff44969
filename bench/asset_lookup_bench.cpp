// Looking up a 4 MiB script in an asset table (a table made for this
// benchmark only) against `brotli -d` of the same compressed bytes, in one
// run: alternating rounds, each side's wall and CPU time, and the median of
// the per-round ratios (target: the look-up within 1.2 times the tool).
//   --rounds N   rounds (default 21)

#include <brotli/encode.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/asset_table/asset_table.hpp"

namespace {

using bench::median;

// `a` is the earlier reading and `b` the later one; both readings must come from the same `who`.
double cpu_total(const bench::CpuSeconds& a, const bench::CpuSeconds& b) {
  return (b.user - a.user) + (b.system - a.system);
}

}  // namespace

int main(int argc, char** argv) {
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  // `atoi` gives 0 for text that is not a number, and the clamp turns that or a negative count
  // into 1, so the medians have at least one round.
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 21;
  const auto script = bench::make_text_input(4 * bench::kMiB);

  // The table generator's settings: the highest quality, the default window.
  std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(script.size()));
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize below trims the buffer to.
  std::size_t compressed_size = compressed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, script.size(),
                             script.data(), &compressed_size, compressed.data())) {
    std::fprintf(stderr, "compressing the script failed\n");
    return 1;
  }
  compressed.resize(compressed_size);
  const std::string key = "/assets/big-0a1b2c3d.js";
  const tw2::asset_table::AssetEntry entries[] = {{key, compressed}};
  const tw2::asset_table::FrontEndAssetTable table(entries, {}, {});

  const auto dir = bench::make_work_dir("asset_lookup_bench");
  const auto file = dir / "big.js.br";
  // An empty `dir` is tested first: `file` would then be a relative path, and the write would land
  // in the current folder.
  if (dir.empty() || !bench::write_whole_file(file, compressed)) return 1;
  const int devnull = ::open("/dev/null", O_WRONLY);

  std::vector<double> wall_ratio, cpu_ratio, lookup_ms, tool_ms;
  for (int r = 0; r < rounds; ++r) {
    double lookup_wall = 0, lookup_cpu = 0, tool_wall = 0, tool_cpu = 0;
    auto run_lookup = [&] {
      // CPU is read outside the two clock readings, so the wall time does not include the
      // `getrusage` calls.
      const auto c0 = bench::cpu_seconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      auto body = table.lookup_asset(key);
      lookup_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      lookup_cpu = cpu_total(c0, bench::cpu_seconds(RUSAGE_SELF));
      // Checked after both readings, so it costs the look-up nothing; a missing or wrongly sized
      // body ends the run instead of giving a meaningless time.
      if (!body || body->size() != script.size()) std::abort();
    };
    auto run_tool = [&] {
      // Children count here only once they have been waited for. `run_tool` waits for its process,
      // so the difference covers this one run; the wall time also includes starting the process.
      const auto c0 = bench::cpu_seconds(RUSAGE_CHILDREN);
      const auto t0 = std::chrono::steady_clock::now();
      if (bench::run_tool({"brotli", "-d", "-c", file.string()}, devnull) != 0) std::abort();
      tool_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      tool_cpu = cpu_total(c0, bench::cpu_seconds(RUSAGE_CHILDREN));
    };
    // Even rounds run the look-up first, odd rounds the tool, so neither side always follows the
    // other.
    if (r % 2 == 0) run_lookup(), run_tool();
    else run_tool(), run_lookup();
    wall_ratio.push_back(lookup_wall / tool_wall);
    // A CPU reading too coarse to see the tool gives 0; that round is left out instead of dividing
    // by it, so this list can be shorter than the others, or empty.
    if (tool_cpu > 0) cpu_ratio.push_back(lookup_cpu / tool_cpu);
    lookup_ms.push_back(lookup_wall * 1000);
    tool_ms.push_back(tool_wall * 1000);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("asset look-up of a 4 MiB script (%zu bytes compressed), %d rounds\n", compressed.size(), rounds);
  std::printf("  look-up median      %.2f ms\n", median(lookup_ms));
  std::printf("  brotli -d median    %.2f ms\n", median(tool_ms));
  std::printf("  ratio (wall)        %.3f\n", median(wall_ratio));
  if (!cpu_ratio.empty()) std::printf("  ratio (CPU)         %.3f\n", median(cpu_ratio));
  std::printf("  target: within 1.2 times\n");
  return 0;
}
