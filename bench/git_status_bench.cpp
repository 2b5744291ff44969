// Parsing git's porcelain v2 status of a working copy with 100,000 changed
// files, against the time git takes to produce that output on the same copy.
// The working copy (100 folders of 1,000 committed, then modified files) is
// built once in a temporary folder and removed at exit. BM_GitStatus runs git
// (through the runner, as the program does); BM_ParseStatus parses the output
// captured once; its "parse_to_git" counter is the ratio of the two times.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::git;

// The product, 100 * 1000 = 100,000, is also the entry count BM_ParseStatus insists on, so either
// constant can change without touching that check.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

class StatusFixture {
 public:
  StatusFixture() {
    char tmpl[] = "/tmp/tw2-git-status-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // The machine's configuration must not matter.
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    auto config = discover_git_runner_config();
    if (!config) throw std::runtime_error("git not found");
    handles_ = GitRunnerHandles::create(std::make_shared<const GitRunnerConfig>(std::move(*config)));
    git({"init", "-q", "-b", "main"});
    write_all("v1\n");
    git({"add", "-A"});
    // The identity comes in through -c because the system and global configuration are switched
    // off above, and a commit needs a name and an email.
    git({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "files"});
    // Left unstaged, so every committed file differs from the index. The content grows from 3 to
    // 11 bytes, so the change shows in the file size and does not hang on timestamps.
    write_all("v2 changed\n");
    output_ = status().stdout_text;
  }
  ~StatusFixture() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The constructor's capture and BM_GitStatus both go through here, so the parsed bytes come from
  // the same command that is timed.
  GitOutput status() const {
    GitCommand c = new_git_command(handles_, root_);
    c.args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--ignore-submodules=none", "--branch"};
    c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
    auto out = run_git_command(std::move(c), tw2::vcs::CancellationToken());
    if (!out) throw std::runtime_error("git status failed: " + out.error().display());
    return std::move(*out);
  }
  const std::string& output() const { return output_; }

 private:
  void git(std::vector<std::string> args) const {
    GitCommand c = new_git_command(handles_, root_);
    c.args = std::move(args);
    auto out = run_git_command(std::move(c), tw2::vcs::CancellationToken());
    if (!out) throw std::runtime_error("git failed: " + out.error().display());
  }
  void write_all(const std::string& content) const {
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = root_ / ("folder" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // Truncation lets the second call replace the first call's content. Each stream closes at
        // the end of its iteration, so the data is written out before git next reads the folder.
        std::ofstream out(dir / ("asset_" + std::to_string(f) + ".txt"), std::ios::trunc);
        out << content;
      }
    }
  }

  fs::path root_;
  GitRunnerHandles handles_;
  std::string output_;
};

// Built on the first call, whichever benchmark makes it, and before that benchmark's timed loop.
// Both benchmarks then share one working copy.
StatusFixture& fixture() {
  static StatusFixture f;
  return f;
}

// Mean seconds per git run, handed from BM_GitStatus to BM_ParseStatus. It relies on the
// registration order below and stays 0 when a filter leaves BM_GitStatus out.
double g_git_seconds = 0;

void BM_GitStatus(benchmark::State& state) {
  StatusFixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    GitOutput out = f.status();
    // Timed by hand as well as by the library, because the mean has to outlive this benchmark.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.stdout_text.data());
  }
  g_git_seconds = total / static_cast<double>(state.iterations());
  state.counters["records"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseStatus(benchmark::State& state) {
  const std::string& output = fixture().output();
  double total = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    WorkingCopyStatus s = parse_porcelain_v2_status(output);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    entries = s.entries.size();
    benchmark::DoNotOptimize(s.entries.data());
  }
  // Checks the last parse only; the branch header records in the output must not be counted as
  // entries.
  if (entries != static_cast<std::size_t>(kFolders * kFilesPerFolder)) state.SkipWithError("unexpected entry count");
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(output.size()) * state.iterations());
  // Mean parse time over mean git time: 0.05 s against 0.5 s gives 0.1. Without a git time the
  // counter is left out, which avoids dividing by zero.
  if (g_git_seconds > 0) state.counters["parse_to_git"] = (total / static_cast<double>(state.iterations())) / g_git_seconds;
}
BENCHMARK(BM_ParseStatus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
