// Content-defined chunking of incompressible data on one core, in bytes per
// second (target: at least 1 GB/s). The input is pseudo-random bytes generated
// once in memory; its size is --size_mib=N (or VOSSEL_CHUNKING_BENCH_MIB),
// default 256; use --size_mib=1024 for the 1 GiB run.
//   BM_ContentDefined  the engine's FastCDC sizes, every byte cut
//   BM_FixedSize       fixed 262144-byte chunks: the cost of the cutting loop alone
//   BM_ReadBytes       one pass summing the input: the memory-bandwidth ceiling

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <vossel/storage/cdc_window.hpp>

#include "bench_support.hpp"

namespace {

using namespace vossel::storage;

using bench::kMiB;
std::size_t g_size_mib = 256;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> data = bench::make_random_input(g_size_mib * kMiB);
  return data;
}

void run_mode(benchmark::State& state, ChunkingMode mode) {
  const auto& data = input();
  std::vector<ChunkSlice> queue;
  queue.reserve(data.size() / kChunkMinSize + 1);
  for (auto _ : state) {
    queue.clear();
    const std::size_t consumed = cut_window_chunks(mode, data, true, queue);
    benchmark::DoNotOptimize(consumed);
    benchmark::DoNotOptimize(queue.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(queue.size());
  state.counters["mean_chunk"] = queue.empty() ? 0.0 : static_cast<double>(data.size()) / queue.size();
}

void BM_ContentDefined(benchmark::State& state) { run_mode(state, ChunkingMode::from_request(0)); }
void BM_FixedSize(benchmark::State& state) { run_mode(state, ChunkingMode::from_request(kChunkMaxSize)); }

void BM_ReadBytes(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data.data() + i, 8);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_ContentDefined)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FixedSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("VOSSEL_CHUNKING_BENCH_MIB"); env != nullptr && *env != '\0') {
    g_size_mib = std::strtoull(env, nullptr, 10);
  }
  // Our own flag goes before Google Benchmark sees the arguments.
  g_size_mib = bench::take_size_mib(argc, argv, g_size_mib);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
