// The parallel directory walk against `find <dir> -type f | wc -l` on the same
// tree of 100,000 empty files in 1,100 directories (built once in a temporary
// folder, removed at exit). Compare BM_FindFiles with BM_WalkFiles: the ratio
// of their times is the walk's speed-up over find.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/walk.hpp"
#include "vossel/io/walk_entries.hpp"
#include "vossel/io/walk_measure.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vossel;

constexpr int kTop = 100;
constexpr int kSub = 10;
constexpr int kFiles = 100;
// The braces make the whole product 64-bit, the type of the walk's counter. The 100 upper folders
// hold only folders and the 100 * 10 lower ones hold 100 files each, which gives 100,000.
constexpr std::uint64_t kFileCount = std::uint64_t{kTop} * kSub * kFiles;

class BenchTree {
 public:
  BenchTree() {
    // The process id in the name keeps two runs at the same time from sharing a tree.
    root_ = fs::temp_directory_path() / ("vossel-walk-bench-" + std::to_string(::getpid()));
    // Leftovers of an earlier process with the same id would otherwise raise the counts above
    // kFileCount.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        const fs::path sub = root_ / ("d" + std::to_string(t)) / ("s" + std::to_string(s));
        // This also creates the "d" folder above on its first subfolder, so the tree runs from
        // d0/s0 to d99/s9.
        fs::create_directories(sub);
        for (int f = 0; f < kFiles; ++f) {
          const std::string file = (sub / ("f" + std::to_string(f))).native();
          // Creating without writing is enough for an empty file. The descriptor is closed before
          // the next one is opened, so the loop never holds more than one.
          int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) throw std::runtime_error("cannot create " + file);
          ::close(fd);
        }
      }
    }
  }
  ~BenchTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // error is dropped.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_.native(); }

 private:
  fs::path root_;
};

// Builds the tree on the first call and shares it among the benchmarks. They call this before
// their timed loops, so building is not measured.
const BenchTree& tree() {
  static BenchTree instance;
  return instance;
}

// Counts regular files; directories are queued. No status is read for files.
std::uint64_t walk_files(const std::string& root, const std::shared_ptr<base::SyscallPool>& pool) {
  std::atomic<std::uint64_t> files{0};
  auto budget = io::make_walk_budget(pool);
  const io::WalkFilter all = [](std::string_view, std::string_view, io::EntryKind) { return io::kWalkDescend; };
  auto result = io::run_parallel_walk(
      io::WalkItem{},
      [&](const io::WalkItem& item, std::vector<io::WalkItem>& batch) -> io::WalkResult<void> {
        io::WalkPathBuffers buffers = io::take_walk_path_buffers();
        io::join_walk_path(buffers.source, root, item.relative_path);
        buffers.relative.assign(item.relative_path);
        // Counting in a local first means one atomic addition per directory instead of one per
        // file, which keeps threads from contending for the counter.
        std::uint64_t local = 0;
        const io::WalkAction action = [&](const io::EntryRecord& entry, const io::SourceLocation& location,
                                          std::string_view relative, int) -> io::WalkResult<void> {
          // The subfolder goes into the batch instead of being listed here, so one call handles
          // the entries of one directory.
          if (entry.kind == io::EntryKind::Directory) return io::queue_walk_subdirectory(location, relative, batch);
          if (entry.kind == io::EntryKind::File) ++local;
          return {};
        };
        auto listed = io::clone_directory_entries(buffers.source, buffers.relative, item.identity, all, action);
        // The buffers go back before the error check, so a failed listing returns them too.
        io::give_back_walk_path_buffers(std::move(buffers));
        // Relaxed order is enough: the additions need only be atomic, and the total is read after
        // run_parallel_walk has returned.
        files.fetch_add(local, std::memory_order_relaxed);
        if (!listed) return std::unexpected(listed.error());
        return {};
      },
      *budget);
  if (!result) throw std::runtime_error(result.error().display());
  return files.load();
}

void BM_WalkFiles(benchmark::State& state) {
  const std::string& root = tree().root();
  // Argument 0 passes a null pool, which keeps the walk on the calling thread; argument 1 uses the
  // shared pool.
  auto pool = state.range(0) == 0 ? nullptr : base::io_pool();
  for (auto _ : state) {
    const auto files = walk_files(root, pool);
    // A wrong total marks the run as failed, so the time of an incomplete walk is not taken for a
    // result.
    if (files != kFileCount) state.SkipWithError("wrong file count");
    benchmark::DoNotOptimize(files);
  }
  state.SetLabel(state.range(0) == 0 ? "calling thread only" : "syscall pool");
  state.counters["files"] = static_cast<double>(kFileCount);
}
// Wall time is needed because the calling thread's CPU time leaves out work done on the pool's
// threads.
BENCHMARK(BM_WalkFiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The measure walk also reads every file's status (sizes).
void BM_MeasureWalk(benchmark::State& state) {
  const std::string& root = tree().root();
  auto pool = state.range(0) == 0 ? nullptr : base::io_pool();
  const io::WalkFilter all = [](std::string_view, std::string_view, io::EntryKind) { return io::kWalkDescend; };
  for (auto _ : state) {
    // Fresh counters for each iteration keep the comparison with kFileCount about a single walk.
    io::MeasureCounters counters;
    // Nothing sets this flag, so no iteration is asked to stop early.
    const std::atomic<bool> stop{false};
    auto result = io::run_measure_walk(io::WalkItem{}, root, all, 4096, stop, counters, pool);
    if (!result || counters.files.load() != kFileCount) state.SkipWithError("measure failed");
  }
  state.SetLabel(state.range(0) == 0 ? "calling thread only" : "syscall pool");
  state.counters["files"] = static_cast<double>(kFileCount);
}
BENCHMARK(BM_MeasureWalk)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one `find` process piped into `wc -l`.
void BM_FindFiles(benchmark::State& state) {
  // The quotes keep a temporary path with spaces in it one shell word.
  const std::string command = "find '" + tree().root() + "' -type f | wc -l";
  for (auto _ : state) {
    // Starting the shell and both programs is inside the timed loop, so it counts as part of the
    // baseline.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("popen failed");
      break;
    }
    unsigned long long count = 0;
    // Unreadable output becomes 0, which the comparison below reports as a wrong count.
    if (std::fscanf(pipe, "%llu", &count) != 1) count = 0;
    ::pclose(pipe);
    if (count != kFileCount) state.SkipWithError("find counted another number");
  }
  state.counters["files"] = static_cast<double>(kFileCount);
}
BENCHMARK(BM_FindFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
