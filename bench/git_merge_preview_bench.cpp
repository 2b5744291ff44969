// The merge preview of a Git branch that differs from the current one in
// 10,000 files (a few of them changed on both sides, some conflicting),
// against `git merge-tree --write-tree --name-only HEAD <branch>` typed by
// hand. Alternating order each round; prints the median wall and CPU ratios
// (ours / by hand), CPU counting this process and its git children. A second
// figure sets it against what a person types for the same counts:
// `git diff --name-status HEAD...<branch>` and the `merge-tree`.
//
//   git_merge_preview_bench [--rounds N] [--files N]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/merge_preview.hpp"
#include "tw2/git/runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::git;

// Files the current branch also changes: half merge cleanly, half conflict.
constexpr int kBothSides = 20;

std::string preview_file_name(int i) { return "folder" + std::to_string(i / 100) + "/asset_" + std::to_string(i) + ".txt"; }

// A base commit of every file on main; the branch "side" changing every file;
// main then changing the first kBothSides files (the even ones on the line the
// side changes too, the odd ones on a line of their own).
std::string preview_stream(int files) {
  std::string s;
  auto blob = [&](const std::string& path, const std::string& content) {
    s += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  };
  auto header = [&](const std::string& ref, int mark, const std::string& message) {
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Bench <bench@example.com> " +
         std::to_string(1700000000 + mark) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
  };
  auto text = [](int i, const std::string& first, const std::string& last) {
    return first + " " + std::to_string(i) + "\nmiddle\nmiddle\nmiddle\nmiddle\n" + last + "\n";
  };
  header("refs/heads/main", 1, "base");
  for (int i = 0; i < files; ++i) blob(preview_file_name(i), text(i, "v1", "end"));
  header("refs/heads/side", 2, "side");
  s += "from :1\n";
  for (int i = 0; i < files; ++i) blob(preview_file_name(i), text(i, "side", "end"));
  header("refs/heads/main", 3, "main");
  s += "from :1\n";
  for (int i = 0; i < kBothSides; ++i) blob(preview_file_name(i), i % 2 == 0 ? text(i, "main", "end") : text(i, "v1", "main end"));
  return s;
}

struct PreviewRepo {
  fs::path root;
  GitRunnerHandles handles;
  explicit PreviewRepo(int files) {
    root = bench::make_work_dir("tw2_merge_preview");
    if (root.empty()) throw std::runtime_error("no work folder");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    auto config = discover_git_runner_config();
    if (!config) throw std::runtime_error("git not found");
    handles = GitRunnerHandles::create(std::make_shared<const GitRunnerConfig>(std::move(*config)));
    git({"init", "-q", "-b", "main"});
    GitCommand import = new_git_command(handles, root);
    import.args = {"fast-import", "--quiet"};
    if (!run_git_command_with_stdin(std::move(import), tw2::vcs::CancellationToken(), preview_stream(files)))
      throw std::runtime_error("fast-import failed");
    git({"checkout", "-q", "-f", "main"});
  }
  ~PreviewRepo() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  GitOutput git(std::vector<std::string> args, std::initializer_list<std::int32_t> accepted = {}) const {
    GitCommand c = git_command_accept_exit_code(new_git_command(handles, root), accepted);
    c.args = std::move(args);
    auto out = run_git_command(std::move(c), tw2::vcs::CancellationToken());
    if (!out) throw std::runtime_error("git failed: " + out.error().display());
    return std::move(*out);
  }
};

struct PreviewSample {
  double wall = 0;
  double cpu = 0;
};

template <class F>
PreviewSample preview_measure(F&& f) {
  const auto cpu0 = bench::cpu_seconds(RUSAGE_SELF).total() + bench::cpu_seconds(RUSAGE_CHILDREN).total();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  PreviewSample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = bench::cpu_seconds(RUSAGE_SELF).total() + bench::cpu_seconds(RUSAGE_CHILDREN).total() - cpu0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, std::stoi(bench::take_flag(argc, argv, "rounds").value_or("7")));
  const int files = std::max(kBothSides, std::stoi(bench::take_flag(argc, argv, "files").value_or("10000")));
  PreviewRepo repo(files);
  bool unexpected = false;
  auto ours = [&] {
    return preview_measure([&] {
      auto p = merge_preview(repo.handles, repo.root, "side");
      unexpected |= !p || p->modified != static_cast<std::uint64_t>(files) || p->potential_conflicts != kBothSides / 2 ||
                    p->to_merge != kBothSides / 2;
    });
  };
  auto by_hand = [&] {
    return preview_measure([&] { repo.git({"merge-tree", "--write-tree", "--name-only", "HEAD", "side"}, {1}); });
  };
  auto with_counts = [&] {
    return preview_measure([&] {
      repo.git({"diff", "--name-status", "HEAD...side"});
      repo.git({"merge-tree", "--write-tree", "--name-only", "HEAD", "side"}, {1});
    });
  };
  ours();  // warm the object cache for both
  std::vector<double> wall_ratio, cpu_ratio, ours_wall, hand_wall, counts_ratio, counts_wall;
  for (int round = 0; round < rounds; ++round) {
    PreviewSample a, b;
    if (round % 2 == 0) {
      a = ours();
      b = by_hand();
    } else {
      b = by_hand();
      a = ours();
    }
    const PreviewSample c = with_counts();
    counts_ratio.push_back(a.wall / c.wall);
    counts_wall.push_back(c.wall);
    wall_ratio.push_back(a.wall / b.wall);
    cpu_ratio.push_back(b.cpu > 0 ? a.cpu / b.cpu : 0);
    ours_wall.push_back(a.wall);
    hand_wall.push_back(b.wall);
  }
  if (unexpected) {
    std::fprintf(stderr, "the merge preview did not count what the branches hold\n");
    return 1;
  }
  std::printf("merge preview, %d files differ: %.1f ms vs merge-tree %.1f ms  ratio %.2f  cpu ratio %.2f  (%d rounds)\n",
              files, bench::median(ours_wall) * 1e3, bench::median(hand_wall) * 1e3, bench::median(wall_ratio),
              bench::median(cpu_ratio), rounds);
  std::printf("merge preview, %d files differ: %.1f ms vs diff --name-status + merge-tree %.1f ms  ratio %.2f\n", files,
              bench::median(ours_wall) * 1e3, bench::median(counts_wall) * 1e3, bench::median(counts_ratio));
  return 0;
}
