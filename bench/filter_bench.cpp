// Deciding 1,000,000 paths against an ignore file of 1,000 rules, against
// `git check-ignore --stdin` on the same rules and paths. The rules are ones
// both read alike: name globs ("*.e17"), folder names ("d42/"), anchored
// folders ("/t7/gen") and a few name re-inclusions ("!keep3.e5"); names are
// lower-case and no file shares a folder rule's name. Each round evaluates
// every path with a fresh filter (cold result cache) through the whole-path
// call, then runs git once; rounds alternate the two, and the median ratio of
// CPU times (ours / git, git's start-up and I/O included) is printed. The
// ignored counts of both sides must agree, or the run fails.
//   --paths=N   paths (default 1000000)
//   --rounds=N  rounds (default 3)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/repository_filter.hpp"

namespace {

struct Rng {
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string make_rules() {
  std::string rules;
  for (int i = 0; i < 700; ++i) rules += "*.e" + std::to_string(i) + "\n";
  for (int i = 0; i < 200; ++i) rules += "d" + std::to_string(i) + "/\n";
  for (int i = 0; i < 90; ++i) rules += "/t" + std::to_string(i) + "/gen\n";
  for (int i = 0; i < 10; ++i) rules += "!keep" + std::to_string(i) + ".e" + std::to_string(i * 7) + "\n";
  return rules;
}

std::vector<std::string> make_paths(long count) {
  Rng rng;
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    std::string p;
    const std::uint64_t depth = 1 + rng.below(5);
    for (std::uint64_t d = 0; d < depth; ++d) {
      const std::uint64_t r = rng.below(100);
      if (d == 0 && r < 20) {
        p += "t" + std::to_string(rng.below(120));
      } else if (r < 10) {
        p += "d" + std::to_string(rng.below(400));
      } else if (r < 15) {
        p += "gen";
      } else {
        p += "s" + std::to_string(rng.below(50));
      }
      p += '/';
    }
    if (rng.below(50) == 0) {
      p += "keep" + std::to_string(rng.below(12)) + ".e" + std::to_string(rng.below(80));
    } else {
      p += "f" + std::to_string(rng.below(1000)) + ".e" + std::to_string(rng.below(2000));
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

// Runs git with stdin from `in_path` and stdout to `out_path`; its exit status.
int run_git(const std::vector<std::string>& args, const std::string& in_path, const std::string& out_path) {
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long count_lines(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  long n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
  std::fclose(f);
  return n;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  const auto paths_flag = bench::take_flag(argc, argv, "paths");
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  const long count = paths_flag ? std::max(1L, std::atol(paths_flag->c_str())) : 1'000'000;
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 3;

  const std::filesystem::path work = bench::make_work_dir("filter_bench");
  if (work.empty()) return 1;
  const std::string rules = make_rules();
  const std::vector<std::string> paths = make_paths(count);
  std::string listing;
  for (const std::string& p : paths) listing += p + "\n";
  const std::span<const std::uint8_t> rule_bytes(reinterpret_cast<const std::uint8_t*>(rules.data()), rules.size());
  const std::span<const std::uint8_t> list_bytes(reinterpret_cast<const std::uint8_t*>(listing.data()),
                                                 listing.size());
  const std::string repo = (work / "repo").string();
  const std::string list_file = (work / "paths").string();
  const std::string out_file = (work / "ignored").string();
  std::filesystem::create_directories(repo);
  if (bench::run_tool({"git", "init", "-q", repo}) != 0 ||
      !bench::write_whole_file(std::filesystem::path(repo) / ".gitignore", rule_bytes) ||
      !bench::write_whole_file(list_file, list_bytes)) {
    std::fprintf(stderr, "could not set up the git side\n");
    std::filesystem::remove_all(work);
    return 1;
  }

  std::vector<double> ours_cpu, git_cpu, ratios;
  long ours_ignored = 0, git_ignored = 0;
  for (int r = 0; r < rounds; ++r) {
    const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_SELF);
    auto set = vossel::filter::parse_path_filter(rules, ".vosselignore");
    if (!set) return 1;
    vossel::filter::RepositoryFilter filter;
    filter.ignore = std::move(*set);
    long ignored = 0;
    for (const std::string& p : paths) ignored += vossel::filter::filter_match_path_cached(filter, p).position.ignored;
    const double ours = bench::cpu_seconds(RUSAGE_SELF).total() - before.total();
    ours_ignored = ignored;

    const bench::CpuSeconds git_before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const int rc = run_git({"git", "-C", repo, "-c", "core.ignorecase=false", "check-ignore", "--stdin"}, list_file,
                           out_file);
    const double git = bench::cpu_seconds(RUSAGE_CHILDREN).total() - git_before.total();
    if (rc != 0 && rc != 1) {
      std::fprintf(stderr, "git check-ignore failed (%d)\n", rc);
      std::filesystem::remove_all(work);
      return 1;
    }
    git_ignored = count_lines(out_file);
    ours_cpu.push_back(ours);
    git_cpu.push_back(git);
    ratios.push_back(ours / git);
    std::printf("round %d: ours %.3f s, git %.3f s CPU (ratio %.3f)\n", r + 1, ours, git, ours / git);
  }
  std::filesystem::remove_all(work);
  std::printf("%ld paths, 1000 rules: ignored ours %ld, git %ld\n", count, ours_ignored, git_ignored);
  std::printf("median CPU: ours %.3f s, git %.3f s; median ratio ours/git %.3f\n", median(ours_cpu), median(git_cpu),
              median(ratios));
  return ours_ignored == git_ignored ? 0 : 2;
}
