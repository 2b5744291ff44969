// The pull state of a branch 1,000 commits behind its upstream, with 10,000
// files changed by those commits, against the plain git runs of the same
// range (`rev-list --count` and `diff --name-status`), all through the
// runner. The pull state lists the files of each incoming commit (a file two
// commits touch is listed twice), so git diffs every commit where the plain
// pair diffs two trees once; a second reference, the two `log --name-only`
// listings of both directions run one after the other, shows what that
// per-commit listing costs in git itself. The history is written with
// `git fast-import` into a temporary folder removed at exit. Each round runs
// the sides in a rotated order; the report gives the median ratios of wall
// time and of CPU time (this process plus its git children).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::git;

constexpr int kFiles = 10000;
constexpr int kCommits = 1000;
constexpr int kFilesPerCommit = kFiles / kCommits;

std::string file_name(int i) { return "folder" + std::to_string(i / 100) + "/asset_" + std::to_string(i) + ".txt"; }

// One fast-import stream: a base commit with every file on main, then the
// upstream's commits, each changing its own ten files.
std::string history_stream() {
  std::string s;
  auto blob_inline = [&](const std::string& path, const std::string& content) {
    s += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  };
  auto header = [&](const std::string& ref, int mark, const std::string& message) {
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Bench <bench@example.com> " +
         std::to_string(1700000000 + mark) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
  };
  header("refs/heads/main", 1, "base");
  for (int i = 0; i < kFiles; ++i) blob_inline(file_name(i), "v1 " + std::to_string(i) + "\n");
  for (int c = 0; c < kCommits; ++c) {
    header("refs/remotes/origin/main", c + 2, "upstream " + std::to_string(c));
    s += "from :" + std::to_string(c + 1) + "\n";
    for (int f = 0; f < kFilesPerCommit; ++f) {
      const int i = c * kFilesPerCommit + f;
      blob_inline(file_name(i), "v2 " + std::to_string(i) + "\n");
    }
  }
  return s;
}

struct Repo {
  fs::path root;
  GitRunnerHandles handles;
  Repo() {
    root = bench::make_work_dir("tw2_pull_state");
    if (root.empty()) throw std::runtime_error("no work folder");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    auto config = discover_git_runner_config();
    if (!config) throw std::runtime_error("git not found");
    handles = GitRunnerHandles::create(std::make_shared<const GitRunnerConfig>(std::move(*config)));
    git({"init", "-q", "-b", "main"});
    GitCommand import = new_git_command(handles, root);
    import.args = {"fast-import", "--quiet"};
    if (!run_git_command_with_stdin(std::move(import), tw2::vcs::CancellationToken(), history_stream()))
      throw std::runtime_error("fast-import failed");
    git({"checkout", "-q", "-f", "main"});
    git({"remote", "add", "origin", "/nonexistent"});
    git({"branch", "-q", "--set-upstream-to=origin/main", "main"});
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  GitOutput git(std::vector<std::string> args) const {
    GitCommand c = new_git_command(handles, root);
    c.args = std::move(args);
    auto out = run_git_command(std::move(c), tw2::vcs::CancellationToken());
    if (!out) throw std::runtime_error("git failed: " + out.error().display());
    return std::move(*out);
  }
};

struct Sample {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Sample measure(F&& f) {
  const auto cpu0 = bench::cpu_seconds(RUSAGE_SELF).total() + bench::cpu_seconds(RUSAGE_CHILDREN).total();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = bench::cpu_seconds(RUSAGE_SELF).total() + bench::cpu_seconds(RUSAGE_CHILDREN).total() - cpu0;
  return s;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, std::stoi(bench::take_flag(argc, argv, "rounds").value_or("7")));
  Repo repo;
  std::vector<double> wall_ratio, cpu_ratio, log_wall_ratio, log_cpu_ratio;
  std::vector<double> ours_wall, plain_wall, log_wall, ours_cpu, plain_cpu, log_cpu;
  bool unexpected = false;
  auto run_ours = [&] {
    return measure([&] {
      const PullStateInfo state = pull_state(repo.handles, repo.root, std::nullopt, nullptr);
      unexpected |= state.commits_to_pull != kCommits || state.files_to_pull.size() != static_cast<std::size_t>(kFiles);
    });
  };
  auto run_plain = [&] {
    return measure([&] {
      repo.git({"rev-list", "--count", "HEAD..@{upstream}"});
      repo.git({"diff", "--name-status", "HEAD..@{upstream}"});
    });
  };
  auto run_logs = [&] {
    return measure([&] {
      repo.git({"log", "--name-only", "--format=", "HEAD..@{upstream}"});
      repo.git({"log", "--name-only", "--format=", "@{upstream}..HEAD"});
    });
  };
  for (int r = 0; r < rounds; ++r) {
    Sample ours, plain, logs;
    switch (r % 3) {
      case 0: ours = run_ours(), plain = run_plain(), logs = run_logs(); break;
      case 1: plain = run_plain(), logs = run_logs(), ours = run_ours(); break;
      default: logs = run_logs(), ours = run_ours(), plain = run_plain(); break;
    }
    if (unexpected) {
      std::fprintf(stderr, "unexpected pull state\n");
      return 1;
    }
    wall_ratio.push_back(ours.wall / plain.wall);
    cpu_ratio.push_back(ours.cpu / plain.cpu);
    log_wall_ratio.push_back(ours.wall / logs.wall);
    log_cpu_ratio.push_back(ours.cpu / logs.cpu);
    ours_wall.push_back(ours.wall);
    plain_wall.push_back(plain.wall);
    log_wall.push_back(logs.wall);
    ours_cpu.push_back(ours.cpu);
    plain_cpu.push_back(plain.cpu);
    log_cpu.push_back(logs.cpu);
  }
  std::printf("pull_state: %.1f ms wall, %.1f ms cpu (median of %d)\n", 1e3 * median(ours_wall),
              1e3 * median(ours_cpu), rounds);
  std::printf("plain rev-list --count + diff --name-status: %.1f ms wall, %.1f ms cpu\n", 1e3 * median(plain_wall),
              1e3 * median(plain_cpu));
  std::printf("log --name-only of both ranges: %.1f ms wall, %.1f ms cpu\n", 1e3 * median(log_wall),
              1e3 * median(log_cpu));
  std::printf("median ratio against rev-list + diff: wall %.2f, cpu %.2f\n", median(wall_ratio), median(cpu_ratio));
  std::printf("median ratio against the two logs: wall %.2f, cpu %.2f\n", median(log_wall_ratio),
              median(log_cpu_ratio));
  return 0;
}
