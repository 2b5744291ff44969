// Compare-and-swap throughput of the mutable store on one key: each thread
// increments the key through a compare-and-swap loop (reading the value it
// lost to before retrying). Printed as ops/s (successful increments per
// second, all threads together).
//   BM_CasMemory/threads:N      a store kept in memory only
//   BM_CasDisk/threads:N        a store on disk (changes stay dirty in memory
//                               between flushes, as with write-back)
//   BM_CasDiskFlushEach         on disk, flushing after every increment
// The stores are opened once per process; the disk store lives in a fresh
// folder under the system's temporary directory, removed at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cas_counter.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vossel::mutable_store;

using cas_counter::run;

struct BenchStore {
  OpenedMutableStore opened;
  std::optional<fs::path> folder;
  ~BenchStore() {
    opened = OpenedMutableStore{};
    std::error_code ec;
    if (folder) fs::remove_all(*folder, ec);
  }
};

BenchStore& memory_store() {
  static BenchStore s;
  static std::once_flag once;
  std::call_once(once, [] {
    auto opened = run(open_local_mutable_store(MutableStoreOptions{}));
    if (!opened) std::abort();
    s.opened = std::move(*opened);
  });
  return s;
}

BenchStore& disk_store() {
  static BenchStore s;
  static std::once_flag once;
  std::call_once(once, [] {
    s.folder = fs::temp_directory_path() / ("vossel-mutable-cas-bench-" + std::to_string(::getpid()));
    fs::create_directories(*s.folder);
    MutableStoreOptions options;
    options.root = *s.folder;
    options.write_back_delay_seconds = 0;
    auto opened = run(open_local_mutable_store(options));
    if (!opened) std::abort();
    s.opened = std::move(*opened);  // the hold keeps the lock file: claims take the fast path
  });
  return s;
}

// The whole timed loop runs inside one coroutine on this thread's own context.
asio::awaitable<void> cas_loop(benchmark::State& state, LocalMutableStore& store, bool flush_each,
                               std::uint64_t& retries) {
  Key32 key{};
  key[0] = 0x42;
  key[1] = 0x17;
  const Partition16 partition{};
  Value32 seen{};
  for (auto _ : state) {
    for (;;) {
      const Value32 wanted = cas_counter::increment(seen);
      auto before = co_await store.compare_and_swap(partition, key, seen, wanted, 1);
      if (!before) {
        state.SkipWithError(before.error().display().c_str());
        co_return;
      }
      if (*before == seen) {
        seen = wanted;
        break;
      }
      seen = *before;
      ++retries;
    }
    if (flush_each) {
      auto flushed = co_await store.flush(false, false);
      if (!flushed) {
        state.SkipWithError(flushed.error().display().c_str());
        co_return;
      }
    }
  }
}

void run_cas(benchmark::State& state, BenchStore& bench, bool flush_each) {
  std::uint64_t retries = 0;
  asio::io_context ctx;
  asio::co_spawn(ctx, cas_loop(state, *bench.opened.store, flush_each, retries), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ctx.run();
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["retries"] = benchmark::Counter(static_cast<double>(retries), benchmark::Counter::kAvgThreads);
}

void BM_CasMemory(benchmark::State& state) { run_cas(state, memory_store(), false); }
void BM_CasDisk(benchmark::State& state) { run_cas(state, disk_store(), false); }
void BM_CasDiskFlushEach(benchmark::State& state) { run_cas(state, disk_store(), true); }

BENCHMARK(BM_CasMemory)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CasDisk)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CasDiskFlushEach)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
