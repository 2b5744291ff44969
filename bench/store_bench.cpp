// Storing a file into the immutable store and reading it back, each against
// zstd at the same level on the same file in the same run. The input is
// --size_mib=N MiB (default 64; 1024 for the full run) of text-like bytes
// that compress about as well as source code does.
//   BM_StoreOneThread     chunk, hash, compress, append, flush on a current-thread
//                         runtime; file work still runs on the syscall pool's
//                         threads, so this is not one core (store_process_bench
//                         pins a whole process to one core for that)
//   BM_ZstdT1             zstd -T1 -<level> file -o file.zst
//   BM_StoreDefaultPlan   the same store on the engine's main runtime
//   BM_ZstdT0             zstd -T0 -<level>
//   BM_ReadBack           the whole content back into memory
//   BM_ZstdDecompress     zstd -d file.zst to /dev/null
//   BM_PutFlushEvery100   --puts=N 4 KiB fragment puts with a flush every 100,
//                         with the default write-back delay and with commits
//                         that start at once (BM_PutFlushEvery100Eager)
// Then the dedup numbers: bytes on disk added by storing the same file twice,
// and the chunks a 1-byte change in the middle adds (skipped with --no_dedup).
// --iterations=N runs each benchmark N times (default 1 from 512 MiB, else 3).
// Ratios are printed last. "flush_s" is the final flush's share of a store;
// "cpu_s" the CPU seconds of an iteration (this process, or zstd), which say
// more than the clock when other work shares the machine.
// Each store iteration starts from an empty store folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "engine_run.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/store/open_store.hpp"

// As in the engine's programs: the engine allocator is the global one.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

namespace fs = std::filesystem;
using namespace vossel;

using bench::kMiB;
constexpr storage::Partition kPartition{0xbe, 0x4c};
std::size_t g_size_mib = 64;

struct Rates {
  double store_one = 0, zstd_t1 = 0, store_plan = 0, zstd_t0 = 0, read = 0, zstd_d = 0;
} g_rates, g_cpu;  // bytes per second; CPU seconds per iteration

// The final flush of the last store (its syncs included), and its share of
// the store benchmarks' time.
std::chrono::steady_clock::duration g_last_flush{};
double g_flush_seconds[2] = {0, 0};

const io::SharedBytes& input() {
  static const io::SharedBytes data = std::make_shared<const io::Bytes>(bench::make_text_input(g_size_mib * kMiB));
  return data;
}

fs::path work_dir() {
  static const fs::path dir = bench::make_work_dir("store_bench");
  return dir;
}

fs::path input_file() {
  static const fs::path path = [] {
    const fs::path p = work_dir() / "input";
    return bench::write_whole_file(p, *input()) ? p : fs::path();
  }();
  return path;
}

std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

std::string level_flag() { return "-" + std::to_string(storage::read_compression_level_env()); }

struct Opened {
  std::shared_ptr<store::ImmutableStorage> storage;
};

asio::awaitable<std::expected<Opened, storage::StoreError>> open_store(fs::path root) {
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  store::StoreOptions store_options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->claim.reset();
  co_return Opened{opened->store};
}

content::FragmentStoreRequest request_for(std::shared_ptr<store::ImmutableStorage> storage, io::SharedBytes bytes) {
  content::FragmentStoreRequest r;
  r.options.target = std::make_shared<content::ImmutableStoreTarget>(std::move(storage), kPartition);
  r.options.tail[0] = 0x42;
  r.length = bytes->size();
  r.content = std::move(bytes);
  return r;
}

// Opens the store under `root`, stores `bytes`, flushes.
asio::awaitable<std::expected<content::FragmentWriteResult, storage::StoreError>> store_file(fs::path root,
                                                                                            io::SharedBytes bytes) {
  auto opened = co_await open_store(root);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto request = request_for(opened->storage, std::move(bytes));
  auto written = co_await content::put_content_fragments(std::move(request));
  if (!written) co_return written;
  const auto flush_start = std::chrono::steady_clock::now();
  auto flushed = co_await opened->storage->flush_store(0, 0);
  g_last_flush = std::chrono::steady_clock::now() - flush_start;
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return written;
}

// Drives `task` on a current-thread runtime from this thread.
template <class T>
T drive(base::EngineRuntime& runtime, asio::awaitable<T> task) {
  std::optional<T> out;
  auto wrapper = [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
    o.emplace(co_await std::move(t));
  };
  if (!runtime.block_on(wrapper(std::move(task), out))) std::exit(1);
  return std::move(*out);
}

double cpu_seconds(int who) { return bench::cpu_seconds(who).total(); }

// Reports `cpu` seconds spread over the iterations: on a machine busy with
// other work, time on the clock says less than the work done.
double report_cpu(benchmark::State& state, double cpu) {
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["cpu_s"] = cpu / n;
  return cpu / n;
}

double bytes_per_second(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double bytes = static_cast<double>(state.iterations() * input()->size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double seconds = std::chrono::duration<double>(spent).count();
  return seconds > 0 ? bytes / seconds : 0;
}

void store_benchmark(benchmark::State& state, bool one_thread, double& rate) {
  std::chrono::steady_clock::duration spent{};
  double cpu = 0;
  std::unique_ptr<base::EngineRuntime> single = one_thread ? base::EngineRuntime::build_current_thread() : nullptr;
  int n = 0;
  for (auto _ : state) {
    const fs::path root = work_dir() / ("store-" + std::to_string(one_thread) + "-" + std::to_string(n++));
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto done = one_thread ? drive(*single, store_file(root, input()))
                           : bench::run_engine_task(base::main_runtime_handle(), store_file(root, input()));
    spent += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_start;
    g_flush_seconds[one_thread ? 0 : 1] += std::chrono::duration<double>(g_last_flush).count();
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
  }
  rate = bytes_per_second(state, spent);
  (one_thread ? g_cpu.store_one : g_cpu.store_plan) = report_cpu(state, cpu);
  state.counters["flush_s"] = g_flush_seconds[one_thread ? 0 : 1] / static_cast<double>(state.iterations());
}

// Puts that a caller makes durable in small batches: the flush's own cost
// shows in the put rate and in the median flush time.
std::size_t g_puts = 20000;
constexpr std::size_t kPutsPerFlush = 100;
constexpr std::size_t kPutSize = 4096;
struct PutFlushResult {
  double puts_per_second = 0;
  double cpu = 0;
  double median_flush_ms = 0;
} g_put_flush[2];

asio::awaitable<std::expected<std::vector<double>, storage::StoreError>> put_and_flush(fs::path root,
                                                                                      store::TuningRecord tuning) {
  store::StoreOptions store_options{root, tuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->claim.reset();
  auto storage = opened->store;
  std::vector<double> flushes;
  const auto& bytes = *input();
  for (std::size_t i = 0; i < g_puts; ++i) {
    const std::size_t at = (i * 7919 * kPutSize) % (bytes.size() - kPutSize);
    std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + kPutSize));
    storage::Address address{};
    address.hash = storage::content_hash(std::span<const std::uint8_t>(payload));
    address.hash[31] ^= static_cast<std::uint8_t>(i);  // distinct even where the input repeats
    address.hash[30] ^= static_cast<std::uint8_t>(i >> 8);
    address.hash[29] ^= static_cast<std::uint8_t>(i >> 16);
    const storage::Fragment header{0, static_cast<std::uint32_t>(kPutSize), kPutSize};
    auto put = co_await storage->put_fragment(kPartition, address, header, std::move(payload), false);
    if (!put) co_return std::unexpected(std::move(put.error()));
    if ((i + 1) % kPutsPerFlush != 0) continue;
    const auto start = std::chrono::steady_clock::now();
    auto flushed = co_await storage->flush_store(0, 0);
    flushes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  co_return flushes;
}

void put_flush_benchmark(benchmark::State& state, store::TuningRecord tuning, PutFlushResult& out) {
  std::chrono::steady_clock::duration spent{};
  double cpu = 0;
  std::vector<double> flushes;
  int n = 0;
  for (auto _ : state) {
    const fs::path root = work_dir() / ("puts-" + std::to_string(n++));
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto done = bench::run_engine_task(base::main_runtime_handle(), put_and_flush(root, tuning));
    spent += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_start;
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
    flushes.insert(flushes.end(), done->begin(), done->end());
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  out.puts_per_second = seconds > 0 ? static_cast<double>(g_puts * state.iterations()) / seconds : 0;
  out.cpu = report_cpu(state, cpu);
  std::ranges::sort(flushes);
  out.median_flush_ms = flushes.empty() ? 0 : flushes[flushes.size() / 2];
  state.counters["puts_per_s"] = out.puts_per_second;
  state.counters["flush_ms"] = out.median_flush_ms;
}

void BM_PutFlushEvery100(benchmark::State& state) { put_flush_benchmark(state, store::kDefaultTuning, g_put_flush[0]); }
void BM_PutFlushEvery100Eager(benchmark::State& state) {
  put_flush_benchmark(state, store::TuningRecord{0, 70, 70, 8, 1, 1000}, g_put_flush[1]);
}

void BM_StoreOneThread(benchmark::State& state) { store_benchmark(state, true, g_rates.store_one); }
void BM_StoreDefaultPlan(benchmark::State& state) { store_benchmark(state, false, g_rates.store_plan); }

void zstd_benchmark(benchmark::State& state, const char* threads, double& rate, double& cpu_used) {
  const fs::path in = input_file();
  const fs::path out = work_dir() / "input.zst";
  std::chrono::steady_clock::duration spent{};
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = bench::run_tool({"zstd", "-q", "-f", threads, level_flag(), in.string(), "-o", out.string()}, -1);
    spent += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
    if (rc != 0) {
      state.SkipWithError("zstd failed");
      return;
    }
  }
  rate = bytes_per_second(state, spent);
  cpu_used = report_cpu(state, cpu);
}

void BM_ZstdT1(benchmark::State& state) { zstd_benchmark(state, "-T1", g_rates.zstd_t1, g_cpu.zstd_t1); }
void BM_ZstdT0(benchmark::State& state) { zstd_benchmark(state, "-T0", g_rates.zstd_t0, g_cpu.zstd_t0); }

void BM_ReadBack(benchmark::State& state) {
  const fs::path root = work_dir() / "read-store";
  auto written = bench::run_engine_task(base::main_runtime_handle(), store_file(root, input()));
  if (!written) {
    state.SkipWithError(written.error().display().c_str());
    return;
  }
  auto opened = bench::run_engine_task(base::main_runtime_handle(), open_store(root));
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  // The reader that runs: local fragments are not hashed again on the way out,
  // as zstd -d checks no content hash either.
  read::ReadContext context;
  context.store = opened->storage;
  context.partition = kPartition;
  std::chrono::steady_clock::duration spent{};
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto back = bench::run_engine_task(base::main_runtime_handle(),
        defrag::read_whole_content(context, written->address));
    spent += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_start;
    if (!back || !std::ranges::equal(*back, *input())) {
      state.SkipWithError(back ? "read back different bytes" : back.error().display().c_str());
      return;
    }
  }
  g_rates.read = bytes_per_second(state, spent);
  g_cpu.read = report_cpu(state, cpu);
}

void BM_ZstdDecompress(benchmark::State& state) {
  const fs::path packed = work_dir() / "input.zst";
  if (!fs::exists(packed) &&
      bench::run_tool({"zstd", "-q", "-f", level_flag(), input_file().string(), "-o", packed.string()}, -1) != 0) {
    state.SkipWithError("zstd failed");
    return;
  }
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::chrono::steady_clock::duration spent{};
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = bench::run_tool({"zstd", "-q", "-d", "-c", packed.string()}, devnull);
    spent += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
    if (rc != 0) {
      state.SkipWithError("zstd -d failed");
      break;
    }
  }
  ::close(devnull);
  g_rates.zstd_d = bytes_per_second(state, spent);
  g_cpu.zstd_d = report_cpu(state, cpu);
}

std::set<storage::Hash32> chunk_hashes(const io::Bytes& bytes) {
  std::set<storage::Hash32> out;
  for (const auto& c : content::chunk_ranges(bytes, 0)) {
    out.insert(storage::content_hash(std::span<const std::uint8_t>(bytes.data() + c.offset, c.length)));
  }
  return out;
}

// Stores the input twice and a copy with one byte changed in the middle,
// printing what each adds on disk and in the index.
void dedup_report() {
  const fs::path root = work_dir() / "dedup-store";
  auto rt = base::main_runtime_handle();
  auto first = bench::run_engine_task(rt, store_file(root, input()));
  const std::uint64_t after_first = bytes_under(root);
  auto second = bench::run_engine_task(rt, store_file(root, input()));
  const std::uint64_t after_second = bytes_under(root);
  auto changed = std::make_shared<io::Bytes>(*input());
  (*changed)[changed->size() / 2] ^= 0x5a;
  const auto original_chunks = chunk_hashes(*input());
  const auto changed_chunks = chunk_hashes(*changed);
  std::size_t new_chunks = 0;
  for (const auto& h : changed_chunks) new_chunks += original_chunks.contains(h) ? 0 : 1;
  auto opened = bench::run_engine_task(rt, open_store(root));
  // Entries are counted over the whole index, so every bucket is loaded first.
  std::optional<std::uint64_t> entries_before;
  if (opened && bench::run_engine_task(rt, opened->storage->load_index())) entries_before = bench::run_engine_task(rt, opened->storage->count_entries());
  auto third = bench::run_engine_task(rt, store_file(root, io::SharedBytes(changed)));
  std::optional<std::uint64_t> entries_after;
  if (opened && bench::run_engine_task(rt, opened->storage->load_index())) entries_after = bench::run_engine_task(rt, opened->storage->count_entries());
  const std::uint64_t after_third = bytes_under(root);
  if (!first || !second || !third) {
    std::printf("dedup: a store failed: %s\n",
                (!first ? first : !second ? second : third).error().display().c_str());
    return;
  }
  const double added = after_first ? 100.0 * static_cast<double>(after_second - after_first) / after_first : 0;
  std::printf("dedup: first store %llu bytes on disk, the same file again adds %llu bytes (%.3f%%, target < 1%%)\n",
              static_cast<unsigned long long>(after_first),
              static_cast<unsigned long long>(after_second - after_first), added);
  std::printf("dedup: 1-byte change in the middle: %zu new chunks of %zu (target <= 3), %llu bytes added on disk",
              new_chunks, changed_chunks.size(), static_cast<unsigned long long>(after_third - after_second));
  if (entries_before && entries_after) {
    std::printf(", %llu new index entries (chunks and list fragments)",
                static_cast<unsigned long long>(*entries_after - *entries_before));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  g_size_mib = bench::take_size_mib(argc, argv, g_size_mib);
  const auto iterations_flag = bench::take_flag(argc, argv, "iterations");
  int iterations = iterations_flag ? std::atoi(iterations_flag->c_str()) : 0;  // 0: by size
  const bool dedup = !bench::take_switch(argc, argv, "no_dedup");
  if (const auto puts = bench::take_flag(argc, argv, "puts"); puts && std::atoi(puts->c_str()) > 0)
    g_puts = static_cast<std::size_t>(std::atoi(puts->c_str()));
  if (work_dir().empty() || input_file().empty()) {
    std::fprintf(stderr, "cannot write the input file\n");
    return 1;
  }
  // Whole-file runs are long: a fixed count keeps a 1 GiB run to minutes.
  if (iterations <= 0) iterations = g_size_mib >= 512 ? 1 : 3;
  for (auto [name, fn] : {std::pair{"BM_StoreOneThread", &BM_StoreOneThread}, std::pair{"BM_ZstdT1", &BM_ZstdT1},
                          std::pair{"BM_StoreDefaultPlan", &BM_StoreDefaultPlan}, std::pair{"BM_ZstdT0", &BM_ZstdT0},
                          std::pair{"BM_ReadBack", &BM_ReadBack}, std::pair{"BM_ZstdDecompress", &BM_ZstdDecompress},
                          std::pair{"BM_PutFlushEvery100", &BM_PutFlushEvery100},
                          std::pair{"BM_PutFlushEvery100Eager", &BM_PutFlushEvery100Eager}}) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (dedup) dedup_report();
  auto ratio = [](const char* what, double ours, double theirs, double our_cpu, double their_cpu) {
    if (ours > 0 && theirs > 0) {
      std::printf("%s: %.3f of its throughput (%.0f MB/s vs %.0f MB/s, %zu MiB; CPU %.2f s vs %.2f s)\n", what,
                  ours / theirs, ours / 1e6, theirs / 1e6, g_size_mib, our_cpu, their_cpu);
    }
  };
  ratio("store, one thread / zstd -T1", g_rates.store_one, g_rates.zstd_t1, g_cpu.store_one, g_cpu.zstd_t1);
  ratio("store, default thread plan / zstd -T0", g_rates.store_plan, g_rates.zstd_t0, g_cpu.store_plan,
        g_cpu.zstd_t0);
  ratio("read back whole / zstd -d", g_rates.read, g_rates.zstd_d, g_cpu.read, g_cpu.zstd_d);
  for (int eager = 0; eager < 2; ++eager) {
    const auto& r = g_put_flush[eager];
    if (r.puts_per_second > 0)
      std::printf("puts with a flush every %zu%s: %.0f puts/s, median flush %.3f ms, CPU %.2f s (%zu puts)\n",
                  kPutsPerFlush, eager ? ", commits at once" : "", r.puts_per_second, r.median_flush_ms, r.cpu,
                  g_puts);
  }
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
