// Reading a stored file back into a new file, against cp of the same data in
// the same run. The input is --size_mib=N MiB (default 1024) of text-like
// bytes, stored once (content-defined chunks, compressed leaves) into a store
// in a temporary folder.
//   BM_ReadToFile   the whole content into a new file: tree walk, parallel
//                   leaf loads and decompression, positional writes, rename
//   BM_Cp           cp --reflink=never input output
// Each iteration writes a new file and removes it afterwards (untimed). The
// ratio of the two throughputs is printed last (target: at least 0.5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/store/open_store.hpp"

// As in the engine's programs: the engine allocator is the global one.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

namespace fs = std::filesystem;
using namespace vossel;

using bench::kMiB;
// Partition the input is stored under. Loading the root and building a read request use this same
// value.
constexpr storage::Partition kPartition{0xbe, 0x4d};
// Set once at the start of main. The input's size, the size check after each read and the
// throughput are derived from it.
std::size_t g_size_mib = 1024;

// Bytes per second, set by a benchmark once its iterations have succeeded. A side that was
// filtered out stays 0, which makes main leave out the ratio.
struct Rates {
  double read_to_file = 0, cp = 0;
} g_rates;

// The buffer is shared, so the store request and the later comparison in verify_once use the same
// bytes without a second copy of up to 1 GiB at the default size.
io::SharedBytes make_input() { return std::make_shared<const io::Bytes>(bench::make_text_input(g_size_mib * kMiB)); }

// The static local makes the folder on the first call; later calls return the same path. main
// treats an empty path as failure.
fs::path work_dir() {
  static const fs::path dir = bench::make_work_dir("read_file_bench");
  return dir;
}

// The stored input: its store, root address and root fragment.
struct Stored {
  std::shared_ptr<store::ImmutableStorage> storage;
  storage::Address address;
  // Loaded once during set-up and handed to each read request, so the timed part starts with the
  // root already in memory.
  store::StoredFragment root;
};

// Opens a store, writes the content, flushes, then loads the root. Any step that fails ends the
// coroutine with its error. The parameters are taken by value because they must stay alive while
// the coroutine is suspended.
asio::awaitable<std::expected<Stored, storage::StoreError>> store_input(fs::path root, io::SharedBytes bytes) {
  store::StoreOptions store_options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->claim.reset();
  content::FragmentStoreRequest request;
  request.options.target = std::make_shared<content::ImmutableStoreTarget>(opened->store, kPartition);
  request.options.tail[0] = 0x43;
  // The length has to be read before the next line moves `bytes` away, which leaves that pointer
  // null.
  request.length = bytes->size();
  request.content = std::move(bytes);
  auto written = co_await content::put_content_fragments(std::move(request));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // A failed flush ends the set-up, so nothing is measured on content whose flush reported an
  // error.
  auto flushed = co_await opened->store->flush_store(0, 0);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  read::ReadContext context;
  context.store = opened->store;
  context.partition = kPartition;
  context.settings.use_peer = false;
  auto loading = read::load_fragment(context, written->address);
  auto root_fragment = co_await std::move(loading);
  // The load's error is wrapped to fit the StoreError returned here; the errors above are passed
  // on as they are.
  if (!root_fragment) co_return std::unexpected(error_set::DataStoreError(std::move(root_fragment.error())));
  // The result shares ownership of the store, which therefore outlives `opened`.
  co_return Stored{opened->store, written->address, std::move(*root_fragment)};
}

// Does not own: it points at a local of main, is set before the first read request is built and is
// cleared before the store is released.
const Stored* g_stored = nullptr;

using bench::CpuSeconds;
using bench::cpu_seconds;

// Reports CPU seconds per iteration: 6 s of user time over 3 iterations shows as 2. With no
// iterations it divides by 1 instead of 0.
void count_cpu(benchmark::State& state, CpuSeconds spent) {
  const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["user_s"] = spent.user / n;
  state.counters["sys_s"] = spent.system / n;
}

// Uses the caller's own clock sum, not the library's time. Three iterations of 1024 MiB are
// 3,221,225,472 bytes; in 2 s that gives about 1.61e9 per second. If no time was measured the
// result is 0, which main reads as no result.
double bytes_per_second(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(g_size_mib * kMiB);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double seconds = std::chrono::duration<double>(spent).count();
  return seconds > 0 ? bytes / seconds : 0;
}

// The stored content, whole, into a new file at `out`.
defrag::FileReadRequest read_request(const fs::path& out) {
  defrag::FileReadRequest request;
  request.address = g_stored->address;
  request.header = g_stored->root.header;
  // A new payload object for each request, since the request is moved into the reader while
  // g_stored must serve the next iteration.
  request.payload = std::make_shared<const io::Bytes>(g_stored->root.payload);
  request.context.store = g_stored->storage;
  request.context.partition = kPartition;
  request.context.settings.use_peer = false;
  request.destination = out;
  return request;
}

// Only the engine task lies between the two clock readings. The library's real time also includes
// building the request, so it can differ slightly from the time behind the printed ratio.
void BM_ReadToFile(benchmark::State& state) {
  std::chrono::steady_clock::duration spent{};
  CpuSeconds cpu;
  int n = 0;
  for (auto _ : state) {
    const fs::path out = work_dir() / ("read-" + std::to_string(n++));
    defrag::FileReadRequest request = read_request(out);
    const auto start = std::chrono::steady_clock::now();
    // RUSAGE_SELF covers all threads of the process, so work done on the engine's worker threads
    // is counted as well.
    const CpuSeconds cpu_start = cpu_seconds(RUSAGE_SELF);
    auto done = bench::run_engine_task(base::main_runtime_handle(), defrag::read_content_to_file(std::move(request)));
    spent += std::chrono::steady_clock::now() - start;
    const CpuSeconds cpu_end = cpu_seconds(RUSAGE_SELF);
    cpu.user += cpu_end.user - cpu_start.user;
    cpu.system += cpu_end.system - cpu_start.system;
    state.PauseTiming();
    std::error_code ec;
    // On failure this form of file_size returns the largest possible value, so a missing file
    // fails the comparison too.
    const bool whole = done && fs::file_size(out, ec) == g_size_mib * kMiB;
    fs::remove(out, ec);
    state.ResumeTiming();
    if (!whole) {
      // The return skips the assignment to g_rates, so a failed run adds no rate to the ratio.
      state.SkipWithError(done ? "the file has the wrong size" : done.error().display().c_str());
      return;
    }
  }
  g_rates.read_to_file = bytes_per_second(state, spent);
  count_cpu(state, cpu);
}

void BM_Cp(benchmark::State& state) {
  const fs::path in = work_dir() / "input";
  std::chrono::steady_clock::duration spent{};
  CpuSeconds cpu;
  int n = 0;
  for (auto _ : state) {
    const fs::path out = work_dir() / ("cp-" + std::to_string(n++));
    const auto start = std::chrono::steady_clock::now();
    // RUSAGE_CHILDREN counts children that have ended and been waited for. It is a running total,
    // so the difference isolates this one cp.
    const CpuSeconds cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = bench::run_tool({"cp", "--reflink=never", in.string(), out.string()});
    spent += std::chrono::steady_clock::now() - start;
    const CpuSeconds cpu_end = cpu_seconds(RUSAGE_CHILDREN);
    cpu.user += cpu_end.user - cpu_start.user;
    cpu.system += cpu_end.system - cpu_start.system;
    state.PauseTiming();
    std::error_code ec;
    fs::remove(out, ec);
    state.ResumeTiming();
    if (rc != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  g_rates.cp = bytes_per_second(state, spent);
  count_cpu(state, cpu);
}

// Reads the content once more and compares it with the input, byte for byte.
bool verify_once(const io::Bytes& input) {
  // Run by main before the benchmarks, because BM_ReadToFile itself checks only the size of what
  // it wrote.
  const fs::path out = work_dir() / "verify";
  defrag::FileReadRequest request = read_request(out);
  auto done = bench::run_engine_task(base::main_runtime_handle(), defrag::read_content_to_file(std::move(request)));
  if (!done) {
    std::fprintf(stderr, "read failed: %s\n", done.error().display().c_str());
    return false;
  }
  std::ifstream file(out, std::ios::binary);
  std::vector<char> buffer(8 * kMiB);
  std::size_t at = 0;
  bool same = true;
  // The last read usually comes up short and sets the stream's fail state, but gcount still tells
  // how much arrived, so that part is compared before the loop ends. A 20 MiB file is read as 8, 8
  // and 4 MiB; a 16 MiB file as 8, 8 and 0.
  while (same && file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    // The length test comes first and keeps memcmp inside the input when the file is longer than
    // it.
    same = at + got <= input.size() && std::memcmp(buffer.data(), input.data() + at, got) == 0;
    at += got;
  }
  std::error_code ec;
  fs::remove(out, ec);
  // Catches a file that is too short: its bytes all match, but `at` stops before the end of the
  // input.
  return same && at == input.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first, as the input built on the next line takes its size from here.
  g_size_mib = bench::take_size_mib(argc, argv, g_size_mib);
  const io::SharedBytes input = make_input();
  if (work_dir().empty() || !bench::write_whole_file(work_dir() / "input", *input)) {
    std::fprintf(stderr, "cannot write the input file\n");
    return 1;
  }
  auto stored = bench::run_engine_task(base::main_runtime_handle(), store_input(work_dir() / "store", input));
  if (!stored) {
    std::fprintf(stderr, "cannot store the input: %s\n", stored.error().display().c_str());
    return 1;
  }
  // `stored` must stay in place until the benchmarks have run, as they reach it through this
  // pointer.
  g_stored = &*stored;
  if (!verify_once(*input)) {
    std::fprintf(stderr, "the file read back differs from the input\n");
    return 1;
  }
  // Fixed counts keep the library from choosing its own: 3 iterations from 512 MiB up, so 3 at the
  // default 1024, and 5 below that.
  const int iterations = g_size_mib >= 512 ? 3 : 5;
  benchmark::RegisterBenchmark("BM_ReadToFile", BM_ReadToFile)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("BM_Cp", BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both rates must be present, which also rules out dividing by 0. MB here means 1e6 bytes, while
  // the input size is given in MiB.
  if (g_rates.read_to_file > 0 && g_rates.cp > 0) {
    std::printf("read into a new file / cp: %.3f of its throughput (%.0f MB/s vs %.0f MB/s, %zu MiB)\n",
                g_rates.read_to_file / g_rates.cp, g_rates.read_to_file / 1e6, g_rates.cp / 1e6, g_size_mib);
  }
  // The pointer goes first, then the store is released, and only then is the folder that holds its
  // files deleted.
  g_stored = nullptr;
  stored->storage.reset();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
