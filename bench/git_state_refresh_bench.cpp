// The repository service's full state refresh and its timeline page on a
// repository of 100,000 files and 10,000 commits (1,000 files changed on
// disk, a feature branch of 60 commits off main), against the git commands
// the refresh runs, run by hand: status, the log of the page, for-each-ref
// and the tree listing. The history is written with fast-import, so building
// it takes seconds; everything lives in a temporary folder removed at exit.
// "refresh_to_git" is the median over alternating rounds of the refresh's
// time over that of the git runs (wall; "_cpu": processor time with children).
// Pass --small for a tenth of the sizes.

#include <benchmark/benchmark.h>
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
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2;

int g_scale = 1;  // 10 with --small
int files() { return 100000 / g_scale; }
int commits() { return 10000 / g_scale; }
constexpr int kFeatureCommits = 60;
constexpr int kChangedOnDisk = 1000;

std::string file_path(int i) { return "folder" + std::to_string(i / 1000) + "/asset_" + std::to_string(i) + ".txt"; }

class RefreshFixture {
 public:
  RefreshFixture() {
    char tmpl[] = "/tmp/tw2-git-refresh-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    auto config = git::discover_git_runner_config();
    if (!config) throw std::runtime_error("git not found");
    handles_ = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(std::move(*config)));
    run({"init", "-q", "-b", "main"});
    const fs::path stream = root_ / ".git" / "history.fi";
    write_history(stream);
    run_stdin({"fast-import", "--quiet"}, stream);
    run({"reset", "-q", "--hard", "feature"});
    for (int i = 0; i < kChangedOnDisk; ++i) {
      std::ofstream out(root_ / file_path(i * (files() / kChangedOnDisk)), std::ios::trunc);
      out << "changed on disk\n";
    }
  }
  ~RefreshFixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const git::GitRunnerHandles& handles() const { return handles_; }

  git::GitOutput run(std::vector<std::string> args) const {
    git::GitCommand c = git::new_git_command(handles_, root_);
    c.args = std::move(args);
    auto out = git::run_git_command(std::move(c), vcs::CancellationToken());
    if (!out) throw std::runtime_error("git failed: " + out.error().display());
    return std::move(*out);
  }

 private:
  void run_stdin(std::vector<std::string> args, const fs::path& input) const {
    std::ifstream in(input, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    git::GitCommand c = git::new_git_command(handles_, root_);
    c.args = std::move(args);
    auto out = git::run_git_command_with_stdin(std::move(c), vcs::CancellationToken(), std::move(bytes));
    if (!out) throw std::runtime_error("git fast-import failed: " + out.error().display());
  }
  // One commit with every file, then one file changed per commit on main;
  // the feature branch leaves main 100 commits before its tip.
  void write_history(const fs::path& stream) const {
    std::ofstream out(stream, std::ios::binary);
    auto blob = [&](int mark, const std::string& data) {
      out << "blob\nmark :" << mark << "\ndata " << data.size() << "\n" << data << "\n";
    };
    blob(1, "v1\n");
    blob(2, "v2\n");
    std::int64_t when = 1700000000;
    auto commit = [&](const std::string& ref, int mark, int from, const std::string& message) {
      out << "commit " << ref << "\nmark :" << mark << "\ncommitter Bench <bench@example.com> " << when++
          << " +0000\ndata " << message.size() << "\n" << message << "\n";
      if (from > 0) out << "from :" << from << "\n";
    };
    const int base = 1000;  // commit marks start here
    commit("refs/heads/main", base, 0, "all files");
    for (int i = 0; i < files(); ++i) out << "M 100644 :1 " << file_path(i) << "\n";
    for (int n = 1; n < commits(); ++n) {
      commit("refs/heads/main", base + n, base + n - 1, "change " + std::to_string(n));
      out << "M 100644 :" << (n % 2 ? 2 : 1) << " " << file_path(n % files()) << "\n";
    }
    const int fork = base + commits() - 100;
    for (int n = 0; n < kFeatureCommits; ++n) {
      commit("refs/heads/feature", base + commits() + n, n == 0 ? fork : base + commits() + n - 1,
             "feature " + std::to_string(n));
      out << "M 100644 :" << (n % 2 ? 1 : 2) << " feature/f" << n << ".txt\n";
    }
  }

  fs::path root_;
  git::GitRunnerHandles handles_;
};

RefreshFixture& fixture() {
  static RefreshFixture f;
  return f;
}

// Wall and processor time (this process and its waited-for children) of one call.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

double cpu_seconds_so_far() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

template <class F>
Spent spend(F&& f) {
  const double cpu0 = cpu_seconds_so_far();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds_so_far() - cpu0};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The git commands the refresh runs for its slices, one after the other.
void git_commands_by_hand(const RefreshFixture& f) {
  f.run({"status", "--porcelain=v2", "-z", "--untracked-files=all", "--ignore-submodules=none", "--branch"});
  f.run({"log", "--topo-order", "--format=%x00COMMIT%x00%H%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%P%x00%s%x00%b%x00",
         "--max-count=50", "HEAD"});
  f.run({"for-each-ref", "refs/heads", "refs/remotes"});
  f.run({"ls-tree", "-r", "-t", "-l", "--full-tree", "HEAD"});
}

bool full_state_refresh(const RefreshFixture& f) {
  // A fresh state each time: every slice is computed and stored.
  git_service::GitRepoService service(f.root(), f.handles());
  return git_service::reload_state_after_head_change(
             service, {git_service::SliceKind::History, git_service::SliceKind::Changes,
                       git_service::SliceKind::Branches, git_service::SliceKind::Tree,
                       git_service::SliceKind::RepoInfo, git_service::SliceKind::PullState,
                       git_service::SliceKind::Sparse})
      .has_value();
}

// Both sides in one run, in alternating rounds so that a change of the
// machine's load falls on both; the ratios are per round, then the median.
void BM_FullStateRefreshAgainstGit(benchmark::State& state) {
  RefreshFixture& f = fixture();
  constexpr int kRounds = 9;
  std::vector<double> ours, theirs, wall_ratio, cpu_ratio, ours_cpu, theirs_cpu;
  bool failed = false;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      Spent a, b;
      if (r % 2) {
        a = spend([&] { failed |= !full_state_refresh(f); });
        b = spend([&] { git_commands_by_hand(f); });
      } else {
        b = spend([&] { git_commands_by_hand(f); });
        a = spend([&] { failed |= !full_state_refresh(f); });
      }
      ours.push_back(a.wall), theirs.push_back(b.wall), ours_cpu.push_back(a.cpu), theirs_cpu.push_back(b.cpu);
      wall_ratio.push_back(a.wall / b.wall), cpu_ratio.push_back(a.cpu / b.cpu);
    }
  }
  if (failed) state.SkipWithError("the refresh failed");
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("full state refresh of %d files, %d commits, median of %d alternating rounds: refresh %.1f ms "
              "(cpu %.1f ms), git by hand %.1f ms (cpu %.1f ms); ratio %.2f wall, %.2f cpu (target <= 1.2); "
              "load average %.1f\n",
              files(), commits() + kFeatureCommits, kRounds, median_of(ours) * 1000, median_of(ours_cpu) * 1000,
              median_of(theirs) * 1000, median_of(theirs_cpu) * 1000, median_of(wall_ratio), median_of(cpu_ratio),
              load[0]);
  state.counters["refresh_to_git"] = median_of(wall_ratio);
  state.counters["refresh_to_git_cpu"] = median_of(cpu_ratio);
  state.counters["files"] = files();
  state.counters["commits"] = commits() + kFeatureCommits;
}
BENCHMARK(BM_FullStateRefreshAgainstGit)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TimelinePage200(benchmark::State& state) {
  RefreshFixture& f = fixture();
  git_service::GitRepoService service(f.root(), f.handles());
  const git_service::TimelineState timeline = git_service::refresh_timeline_state(service, "HEAD");
  git_service::CommitPageRequest page;
  page.limit = 200;
  std::size_t shown = 0;
  for (auto _ : state) {
    auto snapshot = git_service::build_timeline_snapshot(service, "HEAD", timeline, page);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().display().c_str());
      break;
    }
    shown = snapshot->local_section.size() + snapshot->parent_lane.size();
    benchmark::DoNotOptimize(snapshot->local_section.data());
  }
  state.counters["commits_shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_TimelinePage200)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--small") {
      g_scale = 10;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
