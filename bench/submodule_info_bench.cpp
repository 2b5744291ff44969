// Submodule information of 20 submodules (read_submodule_info, up to four at
// once) against what a caller would otherwise run: `git -C <sub> status
// --porcelain=v2 --branch` in each submodule, one after the other. Both sides
// run in alternating rounds on the same superproject; the driver prints the
// median wall-time ratio and the median CPU-time ratio (this process and its
// git children).

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_info.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::git;

constexpr int kSubmodules = 20;
constexpr int kRounds = 15;

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so a git run counts
// once it has been reaped. The difference of two readings is the CPU time spent between them, user
// and system together.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    // Seconds and microseconds are separate fields: 1 s and 250000 us add 1.25.
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Runs `f` once. The CPU readings lie outside the two clock readings, so the getrusage calls add
// nothing to the wall time. An exception from `f` passes through and gives no sample.
template <class F>
Sample measure(F&& f) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds() - cpu0};
}

// Sorts its own copy, so the caller's order stays. Needs at least one value. With 15 values it
// takes index 7, the middle one; with an even count, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Fixture {
 public:
  Fixture() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tw2-submodule-info-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").c_str(), 1);
    // Must exist before the first git command: commits need an identity, and git by default
    // refuses to clone a submodule from a local path. The temporary stream closes at the end of
    // the statement, which flushes the file.
    std::ofstream(root_ / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                       << "[protocol \"file\"]\n\tallow = always\n";
    auto config = discover_git_runner_config();
    if (!config) throw std::runtime_error("git not found");
    handles_ = GitRunnerHandles::create(std::make_shared<const GitRunnerConfig>(std::move(*config)));
    const fs::path super = root_ / "super";
    git(root_, {"init", "-q", "-b", "main", super.string()});
    for (int i = 0; i < kSubmodules; ++i) {
      const fs::path lib = root_ / ("lib" + std::to_string(i));
      git(root_, {"init", "-q", "-b", "main", lib.string()});
      for (int f = 0; f < 50; ++f) std::ofstream(lib / ("f" + std::to_string(f) + ".txt")) << "content " << f << "\n";
      git(lib, {"add", "-A"});
      git(lib, {"commit", "-q", "-m", "one"});
      const std::string path = "libs/lib" + std::to_string(i);
      git(super, {"submodule", "add", "-q", lib.string(), path});
      requests_.push_back(SubmoduleInfoRequest{path, std::nullopt, false, std::nullopt});
    }
    git(super, {"commit", "-q", "-m", "libs"});
    for (auto& r : requests_) {
      // Runs while every submodule is still at its first commit, so `recorded` names the commit
      // the superproject holds. A SHA-1 name has 40 hex digits; cutting there drops the newline
      // that git prints.
      GitCommand c = new_git_command(handles_, super / r.path);
      c.args = {"rev-parse", "HEAD~0"};
      r.recorded = std::string(run_git_command(std::move(c), tw2::vcs::CancellationToken())->stdout_text.substr(0, 40));
    }
    // One submodule a commit ahead, so a count runs too.
    std::ofstream(super / "libs/lib0/extra.txt") << "x\n";
    // Neither `recorded` nor the superproject is updated after this commit, so lib0 stays one
    // commit ahead and the other 19 stay level.
    git(super / "libs/lib0", {"add", "-A"});
    git(super / "libs/lib0", {"commit", "-q", "-m", "ahead"});
    super_ = super;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The paths are distinct, so a full answer has one record per request. A short one would look
  // fast for work not done, so it ends the run.
  void ours() const {
    auto map = read_submodule_info(handles_, super_, requests_);
    if (map.size() != requests_.size()) throw std::runtime_error("missing records");
  }
  // Each git finishes before the next starts, so the wall time is the sum of 20 runs.
  void baseline() const {
    for (const auto& r : requests_) git(super_ / r.path, {"status", "--porcelain=v2", "--branch"});
  }

 private:
  void git(const fs::path& dir, std::vector<std::string> args) const {
    GitCommand c = new_git_command(handles_, dir);
    c.args = std::move(args);
    c.lock_mode = GitLockMode::Unserialized;
    auto out = run_git_command(std::move(c), tw2::vcs::CancellationToken());
    if (!out) throw std::runtime_error("git failed: " + out.error().display());
  }
  fs::path root_, super_;
  GitRunnerHandles handles_;
  std::vector<SubmoduleInfoRequest> requests_;
};

}  // namespace

int main() {
  Fixture fixture;
  // One untimed run of each side, so that round 0 doesn't pay alone for cold file caches.
  fixture.ours();
  fixture.baseline();
  std::vector<double> wall_ratio, cpu_ratio, ours_wall, base_wall;
  for (int round = 0; round < kRounds; ++round) {
    Sample a, b;
    // Even rounds run ours first, odd ones the baseline: 8 against 7 of the 15, so neither side
    // gains much from running second.
    if (round % 2 == 0) {
      a = measure([&] { fixture.ours(); });
      b = measure([&] { fixture.baseline(); });
    } else {
      b = measure([&] { fixture.baseline(); });
      a = measure([&] { fixture.ours(); });
    }
    ours_wall.push_back(a.wall);
    base_wall.push_back(b.wall);
    // The ratio is taken within a round, so a slow spell that hits both sides largely cancels out.
    // 30 ms against 120 ms gives 0.25; below 1, ours is faster.
    wall_ratio.push_back(a.wall / b.wall);
    if (b.cpu > 0) cpu_ratio.push_back(a.cpu / b.cpu);
  }
  std::printf("submodule info of %d submodules: median %.1f ms; sequential git status: median %.1f ms\n", kSubmodules,
              median(ours_wall) * 1e3, median(base_wall) * 1e3);
  // With no CPU ratio collected, 0 is printed, since `median` can't take an empty list.
  std::printf("median wall ratio ours/baseline: %.3f; median CPU ratio: %.3f (%d rounds)\n", median(wall_ratio),
              cpu_ratio.empty() ? 0.0 : median(cpu_ratio), kRounds);
  return 0;
}
