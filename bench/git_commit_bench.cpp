// The commit action on 1,000 new files, 100 of them binary (routed to LFS),
// against what a user types by hand on an identical copy: `git lfs track`,
// `git add` and `git commit`. Each round builds both copies outside the
// timing, then runs the two sides in alternating order. Prints the median
// wall-time and CPU-time ratios (ours / by hand) and both sides' CPU seconds
// (this process plus its git children; steadier on a busy machine).
//
//   git_commit_bench [--rounds N] [--files N] [--lfs N]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/service.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  double wall = 0;
  double cpu = 0;
};

double cpu_now() {
  const auto self = bench::cpu_seconds(RUSAGE_SELF);
  const auto children = bench::cpu_seconds(RUSAGE_CHILDREN);
  return self.user + self.system + children.user + children.system;
}

bool git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  return bench::run_tool(std::move(args)) == 0;
}

// A repository with one commit and `files` new files, `lfs` of them PNGs.
std::vector<std::string> make_copy(const fs::path& dir, int files, int lfs) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  const std::vector<std::uint8_t> readme = {'r', '\n'};
  bench::write_whole_file(dir / "README.md", readme);
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "init"});
  std::vector<std::string> paths;
  const auto text = bench::make_text_input(4096);
  auto binary = bench::make_random_input(64 * 1024);
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  std::copy(std::begin(png), std::end(png), binary.begin());
  for (int i = 0; i < files; ++i) {
    const std::string folder = "dir" + std::to_string(i % 20);
    fs::create_directories(dir / folder);
    const bool is_lfs = i < lfs;
    const std::string name = folder + "/file" + std::to_string(i) + (is_lfs ? ".png" : ".txt");
    binary[20] = static_cast<std::uint8_t>(i);
    bench::write_whole_file(dir / name, is_lfs ? std::span<const std::uint8_t>(binary) : std::span<const std::uint8_t>(text));
    paths.push_back(name);
  }
  return paths;
}

Sample timed(auto&& body) {
  const double cpu0 = cpu_now();
  const auto t0 = Clock::now();
  body();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_now() - cpu0};
}

using bench::median;

// Returns once the clock has passed the next whole second.
void wait_past_second() {
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::stoi(bench::take_flag(argc, argv, "rounds").value_or("5"));
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("1000"));
  const int lfs = std::stoi(bench::take_flag(argc, argv, "lfs").value_or("100"));
  const fs::path work = bench::make_work_dir("tw2-git-commit-bench");
  if (work.empty()) return 1;
  // The machine's configuration must not matter; LFS's filter is configured here.
  const fs::path config = work / "gitconfig";
  const std::string config_text =
      "[user]\n\tname = Bench\n\temail = bench@example.com\n[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n"
      "\tsmudge = git-lfs smudge -- %f\n\tprocess = git-lfs filter-process\n\trequired = true\n";
  bench::write_whole_file(config, std::span(reinterpret_cast<const std::uint8_t*>(config_text.data()), config_text.size()));
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", work.c_str(), 1);
  auto runner = tw2::git::discover_git_runner_config();
  if (!runner) return 1;
  const auto shared = std::make_shared<const tw2::git::GitRunnerConfig>(std::move(*runner));

  std::vector<double> ratios, cpu_ratios, ours_cpu, hand_cpu, ours_wall, hand_wall;
  for (int round = 0; round < rounds; ++round) {
    const fs::path ours_dir = work / ("ours" + std::to_string(round));
    const fs::path hand_dir = work / ("hand" + std::to_string(round));
    const auto paths = make_copy(ours_dir, files, lfs);
    make_copy(hand_dir, files, lfs);
    // A file written in the second git stamps its index in is "racily clean":
    // git hashes it (through LFS's filter) once more at the commit, which
    // would fall on whichever side happened to start first.
    wait_past_second();
    auto run_ours = [&] {
      tw2::git_service::GitRepoService service(ours_dir, tw2::git::GitRunnerHandles::create(shared));
      tw2::git_service::CommitRequest request;
      request.message = "bench";
      request.paths = paths;
      auto outcome = tw2::git_service::commit_changes_action(service, request);
      if (!outcome) std::fprintf(stderr, "commit action failed: %s\n", outcome.error().display().c_str());
    };
    auto run_hand = [&] {
      git(hand_dir, {"lfs", "track", "*.png"});
      std::vector<std::string> add = {"add", "--", ".gitattributes"};
      add.insert(add.end(), paths.begin(), paths.end());
      git(hand_dir, add);
      git(hand_dir, {"commit", "-q", "-m", "bench"});
    };
    Sample ours, hand;
    if (round % 2 == 0) {
      ours = timed(run_ours);
      hand = timed(run_hand);
    } else {
      hand = timed(run_hand);
      ours = timed(run_ours);
    }
    ratios.push_back(ours.wall / hand.wall);
    cpu_ratios.push_back(ours.cpu / hand.cpu);
    ours_wall.push_back(ours.wall);
    hand_wall.push_back(hand.wall);
    ours_cpu.push_back(ours.cpu);
    hand_cpu.push_back(hand.cpu);
    std::printf("round %d: ours %.3f s (cpu %.3f s), by hand %.3f s (cpu %.3f s), ratio %.2f\n", round, ours.wall,
                ours.cpu, hand.wall, hand.cpu, ours.wall / hand.wall);
  }
  std::printf("commit of %d files (%d to LFS): median ours %.3f s, by hand %.3f s, ratio %.2f; cpu ours %.3f s, "
              "by hand %.3f s, cpu ratio %.2f\n",
              files, lfs, median(ours_wall), median(hand_wall), median(ratios), median(ours_cpu), median(hand_cpu),
              median(cpu_ratios));
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
