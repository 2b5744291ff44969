// The Git provider's history page, working-copy status (with the change
// tree's records, one file metadata read each) and file tree against git
// doing the same work alone, on a repository of 100,000 commits and a working
// copy of 100,000 files (all changed for the status). Each benchmark runs both sides in alternating
// rounds and reports the median ratio (ours / git) of wall time and of CPU
// time (this process plus its git children). Ours includes git's run: the
// ratio is the cost of the runner and the parsing on top of git itself.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/file_tree.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::git;

// The history is 200 times as long as the page read from it (100,000 against 500), so a side that
// walked every commit to fill one page would show it in its time.
constexpr int kCommits = 100'000;
constexpr int kPage = 500;
// Multiplied with kFilesPerFolder this gives the 100,000 files that both the status and the tree
// check their result against.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kRounds = 7;

// The variables are set before discovery and stay set for the whole process, so git children that
// inherit the environment ignore the machine's system and user configuration on both sides.
GitRunnerHandles handles() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  auto config = discover_git_runner_config();
  if (!config) throw std::runtime_error("git not found");
  return GitRunnerHandles::create(std::make_shared<const GitRunnerConfig>(std::move(*config)));
}

// Runs one setup step outside the timing. An empty input selects the run without stdin; only the
// fast-import calls pass a stream. A failed step throws, so no ratio is taken on a half-built
// repository.
void git(const GitRunnerHandles& h, const fs::path& dir, std::vector<std::string> args, std::string input = {}) {
  GitCommand c = new_git_command(h, dir);
  c.args = std::move(args);
  auto out = input.empty() ? run_git_command(std::move(c), tw2::vcs::CancellationToken())
                           : run_git_command_with_stdin(std::move(c), tw2::vcs::CancellationToken(), std::move(input));
  if (!out) throw std::runtime_error("git failed: " + out.error().display());
}

struct Sample {
  double wall = 0, cpu = 0;
};

template <class F>
Sample measure(F&& f) {
  // RUSAGE_CHILDREN counts a child only once it has been waited for, so f must have reaped its git
  // before it returns or that CPU time is missed here. Both counters are cumulative, hence the
  // readings before and after.
  const auto self0 = bench::cpu_seconds(RUSAGE_SELF), kids0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  f();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench::cpu_seconds(RUSAGE_SELF).total() - self0.total() +
                     bench::cpu_seconds(RUSAGE_CHILDREN).total() - kids0.total();
  return {wall, cpu};
}

using bench::median;

// Alternates ours and git's, `kRounds` each, and reports the median ratios.
template <class Ours, class Theirs>
void compare(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  // The ratio is taken within each round and the median over the rounds, so a slow spell that hits
  // both halves of a pair largely cancels out, and one odd round does not move the result.
  for (auto _ : state) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < kRounds; ++r) {
      const Sample a = measure(ours);
      const Sample b = measure(theirs);
      wall.push_back(a.wall / b.wall);
      // The floor of one microsecond avoids a division by zero when the counters show no CPU time
      // for git.
      cpu.push_back(a.cpu / std::max(b.cpu, 1e-6));
    }
    state.counters["wall_ratio"] = median(wall);
    state.counters["cpu_ratio"] = median(cpu);
  }
}

// Opened on the first call and shared by all the benchmarks, so the cost of opening it is paid
// once. Close-on-exec keeps this descriptor itself out of executed children.
int devnull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void BM_HistoryPageAgainstGitLog(benchmark::State& state) {
  const GitRunnerHandles h = handles();
  const fs::path dir = bench::make_work_dir("tw2-git-history-bench");
  git(h, dir, {"init", "-q", "-b", "main"});
  std::string stream;
  for (int i = 0; i < kCommits; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n\nbody line\n";
    // No "from" line is needed: within one fast-import run a further commit on the same branch
    // takes the branch's tip as its parent, which makes a linear history. The data length counts
    // the message alone, 20 bytes for "commit 0"; the newline after it is an optional separator.
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.com> " + std::to_string(1'600'000'000 + i) +
              " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
  }
  git(h, dir, {"fast-import", "--quiet"}, std::move(stream));
  const LogQuery query{"HEAD", kPage, std::nullopt, false};
  compare(
      state,
      [&] {
        // A short page would make ours look fast, so anything but exactly kPage commits aborts the
        // run.
        auto page = git_log_commits(h, dir, query, tw2::vcs::CancellationToken());
        if (!page || page->size() != kPage) throw std::runtime_error("history page failed");
        benchmark::DoNotOptimize(page->data());
      },
      [&] {
        bench::run_tool({"git", "-C", dir.string(), "-c", "core.quotepath=false", "log", "--topo-order",
                         "--format=" + std::string(commit_log_format), "--max-count=" + std::to_string(kPage), "HEAD"},
                        devnull());
      });
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// One iteration is enough because compare already repeats both sides kRounds times. The time the
// library prints covers all those runs together; the counters hold the result.
BENCHMARK(BM_HistoryPageAgainstGitLog)->Unit(benchmark::kSecond)->Iterations(1);

void BM_WorkingCopyStatusAgainstGitStatus(benchmark::State& state) {
  const GitRunnerHandles h = handles();
  const fs::path dir = bench::make_work_dir("tw2-git-status-bench");
  git(h, dir, {"init", "-q", "-b", "main"});
  // Each temporary ofstream is closed at the end of its statement, so the contents are written out
  // before the next git command reads them.
  auto write_all = [&](const char* content) {
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = dir / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("asset_" + std::to_string(f) + ".txt")) << content;
    }
  };
  write_all("v1\n");
  git(h, dir, {"add", "-A"});
  // No packing in the background while the rounds run.
  git(h, dir, {"-c", "gc.auto=0", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m",
               "files"});
  // The size goes from 3 to 11 bytes, so git can tell from file metadata alone that a file differs
  // from its index entry.
  write_all("v2 changed\n");
  compare(
      state,
      [&] {
        auto status = get_working_copy_status(h, dir, tw2::vcs::CancellationToken());
        if (!status || status->entries.size() != kFolders * kFilesPerFolder) throw std::runtime_error("status failed");
        // Inside the timed body on purpose: git's side has no counterpart, so this work counts
        // fully towards our ratio.
        auto records = working_copy_tree_records(dir, status->entries);
        benchmark::DoNotOptimize(records.data());
      },
      [&] {
        bench::run_tool({"git", "-C", dir.string(), "-c", "core.quotepath=false", "status", "--porcelain=v2", "-z",
                         "--untracked-files=all", "--ignore-submodules=none", "--branch"},
                        devnull());
      });
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_WorkingCopyStatusAgainstGitStatus)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FileTreeAgainstLsTree(benchmark::State& state) {
  const GitRunnerHandles h = handles();
  const fs::path dir = bench::make_work_dir("tw2-git-tree-bench");
  git(h, dir, {"init", "-q", "-b", "main"});
  // One packed commit of the files, as a repository in use has it.
  std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\ndata 5\nfiles\n";
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFilesPerFolder; ++f) {
      // The folder and file numbers make every content unique, so the repository holds 100,000
      // separate blobs instead of one shared by all paths.
      const std::string content = "content " + std::to_string(d) + "/" + std::to_string(f) + "\n";
      stream += "M 100644 inline folder" + std::to_string(d) + "/asset_" + std::to_string(f) + ".txt\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    }
  git(h, dir, {"fast-import", "--quiet"}, std::move(stream));
  // An index of the files, as a checked-out repository has.
  git(h, dir, {"read-tree", "HEAD"});
  compare(
      state,
      [&] {
        auto records = list_tree_path_records_at(h, dir, "HEAD", std::nullopt, tw2::vcs::CancellationToken());
        // Each folder adds a record of its own to those of its files: 100 * (1000 + 1) = 100,100.
        // The root has none.
        if (!records || records->size() != kFolders * (kFilesPerFolder + 1)) throw std::runtime_error("tree failed");
        benchmark::DoNotOptimize(records->data());
      },
      [&] {
        // -t lists the folders as well as the files, matching the records counted above, and -l
        // makes git look up the size of every blob.
        bench::run_tool({"git", "-C", dir.string(), "-c", "core.quotepath=false", "ls-tree", "-r", "-t", "-l",
                         "--full-tree", "HEAD"},
                        devnull());
      });
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_FileTreeAgainstLsTree)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
