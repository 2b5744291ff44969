// The I/O driver against the system tools on the same files, page cache warm:
//   BM_DriverRead1M / BM_DdRead1M      positional reads of one file in 1 MiB pieces vs `dd bs=1M`
//                                      (BM_DriverRead1MFourInFlight: the same with 4 reads outstanding)
//   BM_DriverWrite1M / BM_DdWrite1M    positional writes in 1 MiB pieces vs `dd bs=1M conv=notrunc`
//   BM_DriverWholeFiles / BM_CatFiles  whole-file reads of many 8 MiB files vs `cat`
//   BM_SyscallPoolRoundTrip            one empty syscall task submitted and awaited
// Sizes are parameters: VOSSEL_IO_BENCH_FILE_MIB (default 64; 1024 for the
// full run) and VOSSEL_IO_BENCH_WHOLE_FILES (default 16; 1000 for the full
// run). The files live in a temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vossel/base/allocator_global.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/io/io_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vossel;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kWholeSize = 8 * kMiB;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

const std::size_t kFileMiB = env_size("VOSSEL_IO_BENCH_FILE_MIB", 64);
const std::size_t kWholeFiles = env_size("VOSSEL_IO_BENCH_WHOLE_FILES", 16);

class BenchFiles {
 public:
  BenchFiles() {
    root_ = fs::temp_directory_path() / ("vossel-io-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "whole");
    std::vector<char> block(kMiB, 'v');
    {
      std::ofstream big(big_file(), std::ios::binary);
      for (std::size_t i = 0; i < kFileMiB; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    for (std::size_t i = 0; i < kWholeFiles; ++i) {
      std::ofstream f(whole_file(i), std::ios::binary);
      for (std::size_t k = 0; k < kWholeSize / kMiB; ++k)
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // The write target exists at full size, so both writers overwrite blocks.
    std::filesystem::copy_file(big_file(), write_file());
    ::sync();
  }
  ~BenchFiles() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path big_file() const { return root_ / "big"; }
  fs::path write_file() const { return root_ / "written"; }
  fs::path whole_file(std::size_t i) const {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');  // (not "f" + ...: g++ 12 warns falsely under -O2)
    return root_ / "whole" / name;
  }
  fs::path whole_dir() const { return root_ / "whole"; }

 private:
  fs::path root_;
};

BenchFiles& files() {
  static BenchFiles f;
  return f;
}

// Runs one coroutine to completion on this thread.
void run(asio::awaitable<void> aw) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Untimed: every contender starts with the files in the page cache and no
// dirty pages waiting, whatever ran before it.
void warm_reads() { shell("cat " + files().big_file().native() + " " + files().whole_dir().native() + "/* > /dev/null"); }
void settle_writes() { ::sync(); }

asio::awaitable<void> read_in_pieces(fs::path path) {
  auto file = co_await io::io_driver_open(io::default_io_driver(), path, io::FileOpenOptions::read_only());
  if (!file) throw std::runtime_error(file.error().display());
  for (std::size_t i = 0; i < kFileMiB; ++i) {
    auto piece = co_await file->read_exact_at(kMiB, i * kMiB);
    if (!piece) throw std::runtime_error(piece.error().display());
    benchmark::DoNotOptimize((*piece)->data());
  }
}

// Pieces i, i + stride, ... of an already open file.
asio::awaitable<void> read_stride(io::IoFile file, std::size_t first, std::size_t stride) {
  for (std::size_t i = first; i < kFileMiB; i += stride) {
    auto piece = co_await file.read_exact_at(kMiB, i * kMiB);
    if (!piece) throw std::runtime_error(piece.error().display());
    benchmark::DoNotOptimize((*piece)->data());
  }
}

// The same pieces with `in_flight` reads outstanding at a time.
void read_in_pieces_concurrently(const fs::path& path, std::size_t in_flight) {
  asio::io_context ctx;
  std::optional<io::IoFile> file;
  asio::co_spawn(
      ctx,
      [](fs::path p, std::optional<io::IoFile>& out) -> asio::awaitable<void> {
        auto f = co_await io::io_driver_open(io::default_io_driver(), p, io::FileOpenOptions::read_only());
        if (!f) throw std::runtime_error(f.error().display());
        out.emplace(std::move(*f));
      }(path, file),
      asio::detached);
  ctx.run();
  ctx.restart();
  for (std::size_t k = 0; k < in_flight; ++k)
    asio::co_spawn(ctx, read_stride(*file, k, in_flight), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  ctx.run();
}

asio::awaitable<void> write_in_pieces(fs::path path, std::shared_ptr<const io::Bytes> block) {
  io::FileOpenOptions options{0, false, true, true, false, false};
  auto file = co_await io::io_driver_open(io::default_io_driver(), path, options);
  if (!file) throw std::runtime_error(file.error().display());
  for (std::size_t i = 0; i < kFileMiB; ++i) {
    auto r = co_await file->write_all_at(block, i * kMiB);
    if (!r) throw std::runtime_error(r.error().display());
  }
}

asio::awaitable<void> read_whole_files() {
  for (std::size_t i = 0; i < kWholeFiles; ++i) {
    auto r = co_await io::io_driver_read_whole_file(io::default_io_driver(), files().whole_file(i));
    if (!r) throw std::runtime_error(r.error().display());
    benchmark::DoNotOptimize((*r)->data());
  }
}

void BM_DriverRead1M(benchmark::State& state) {
  files();  // built before timing starts
  warm_reads();
  const auto path = files().big_file();
  for (auto _ : state) run(read_in_pieces(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

void BM_DriverRead1MFourInFlight(benchmark::State& state) {
  files();  // built before timing starts
  warm_reads();
  const auto path = files().big_file();
  for (auto _ : state) read_in_pieces_concurrently(path, 4);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

void BM_DdRead1M(benchmark::State& state) {
  files();  // built before timing starts
  warm_reads();
  const auto cmd = "dd if=" + files().big_file().native() + " of=/dev/null bs=1M status=none";
  for (auto _ : state) shell(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

void BM_DriverWrite1M(benchmark::State& state) {
  files();  // built before timing starts
  settle_writes();
  auto block = std::make_shared<const io::Bytes>(kMiB, std::uint8_t{'w'});
  const auto path = files().write_file();
  for (auto _ : state) run(write_in_pieces(path, block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

void BM_DdWrite1M(benchmark::State& state) {
  files();  // built before timing starts
  settle_writes();
  const auto cmd = "dd if=/dev/zero of=" + files().write_file().native() + " bs=1M count=" +
                   std::to_string(kFileMiB) + " conv=notrunc status=none";
  for (auto _ : state) shell(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

void BM_DriverWholeFiles(benchmark::State& state) {
  files();  // built before timing starts
  warm_reads();
  for (auto _ : state) run(read_whole_files());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWholeFiles * kWholeSize));
}

// The backend's job alone, on this thread: the driver's cost without the pool.
void BM_BackendWholeFiles(benchmark::State& state) {
  files();  // built before timing starts
  warm_reads();
  io::PsyncBackend backend;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kWholeFiles; ++i) {
      auto r = backend.read_whole_file(files().whole_file(i).native());
      if (!r) throw std::runtime_error(r.error().display());
      benchmark::DoNotOptimize(r->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWholeFiles * kWholeSize));
}

void BM_CatFiles(benchmark::State& state) {
  files();  // built before timing starts
  warm_reads();
  const auto cmd = "cat " + files().whole_dir().native() + "/* > /dev/null";
  for (auto _ : state) shell(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWholeFiles * kWholeSize));
}

asio::awaitable<void> round_trips(int count) {
  auto pool = base::io_pool();
  for (int i = 0; i < count; ++i) {
    std::move_only_function<int()> op = [] { return 1; };
    auto r = co_await base::run_syscall<int>(*pool, std::move(op));
    benchmark::DoNotOptimize(r);
  }
}

void BM_SyscallPoolRoundTrip(benchmark::State& state) {
  files();  // built before timing starts
  constexpr int kBatch = 1000;
  for (auto _ : state) run(round_trips(kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_DriverRead1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverRead1MFourInFlight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdRead1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverWrite1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdWrite1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverWholeFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackendWholeFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyscallPoolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Allocations go through the engine allocator, as in the program.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

BENCHMARK_MAIN();
