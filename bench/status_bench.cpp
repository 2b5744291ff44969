// The repository status (`vossel::repository::status`, read-only form, with
// `scan`) of a working copy of N small files in N/20 folders against
// `git status --porcelain` in a git repository of the same files with a warm
// index. Two cases: the tree unchanged, and 1,000 files rewritten (same size,
// new content) with 1,000 new files beside them. Both sides are warmed once
// per case; rounds alternate which side goes first and report the median
// wall ratio ours / git, then the summary line with CPU (git's: its process).
//   --files=N   files (default 100000)
//   --rounds=N  rounds (default 5)
//   --threads=N our calls on a pool of N threads of their own (default: on
//               the engine's main runtime, one worker per processor, as the
//               client interface runs them)
//   --profile=N only N status calls of ours on the unchanged tree, no git
//               (for a profiler attached to this process, or one started
//               with VOSSEL_PERF_CTL: see bench::perf_window)

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine_call.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/status/repository_status.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/test_support.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

using Call = bench::EngineCall;

std::string content_of(int i, int version) {
  char text[48];
  std::snprintf(text, sizeof text, "file %07d version %02d\n", i, version);
  return text;
}

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 20));
    if (i % 20 == 0) fs::create_directories(folder);
    vossel::testing::write_file(folder / ("f" + std::to_string(i) + ".txt"), content_of(i, 0));
  }
}

void change_tree(const fs::path& root, int files) {
  for (int k = 0; k < 1000; ++k) {
    const int i = (k * 97) % files;
    vossel::testing::write_file(root / ("d" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".txt"), content_of(i, 1));
    vossel::testing::write_file(root / ("d" + std::to_string(i / 20)) / ("new" + std::to_string(k) + ".txt"), "new\n");
  }
}

int count_git_lines(const std::string& g, const fs::path& out_file) {
  const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  const int rc = bench::run_tool({"git", "-C", g, "status", "--porcelain", "--untracked-files=all"}, fd);
  ::close(fd);
  return rc == 0 ? static_cast<int>(bench::count_lines(out_file)) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("100000"));
  const int profile_calls = std::stoi(bench::take_flag(argc, argv, "profile").value_or("0"));
  const int rounds = bench::take_rounds(argc, argv);
  const int threads = std::stoi(bench::take_flag(argc, argv, "threads").value_or("0"));
  const fs::path work_dir = bench::make_work_dir("status-bench");
  const fs::path ours = work_dir / "ours", git = work_dir / "git";
  fs::create_directories(ours);
  fs::create_directories(git);
  ::setenv("VOSSEL_GLOBAL_PATH", (work_dir / "global").c_str(), 1);
  write_tree(ours, files);
  write_tree(git, files);

  Call call(static_cast<std::size_t>(std::max(threads, 0)));
  if (threads <= 0)
    std::printf("calls on the engine runtime, %zu workers\n", base::main_runtime_workers());
  else
    std::printf("calls on a pool of %d threads\n", threads);
  call.counted_kind = status::kStatusPathEvent;
  call.context->local_only = true;
  if (!call.run(repository::create({}, ours)).ok()) return 1;
  auto staged = call.run(file::stage(ours, file::VosselFileStageArgs{{ours.string()}, 1, 0}));
  if (staged.code != 0) return 1;
  auto committed = call.run(repository::run_repository_call(
      "vossel::revision::commit", ours, repository::CallForm::Writing, "{}",
      [](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
        commit::CommitRequest request;
        request.message = "bench";
        auto done = co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        co_return repository::outcome_of(done);
      }));
  if (!committed.ok()) return 1;
  (void)call.run(base::drain_background_tasks());
  const std::string g = git.string();
  if (bench::run_tool({"git", "-C", g, "init", "-q"}) != 0 || bench::run_tool({"git", "-C", g, "add", "-A"}) != 0 ||
      bench::run_tool({"git", "-C", g, "-c", "gc.auto=0", "-c", "user.name=b", "-c", "user.email=b@example.invalid",
                       "commit", "-qm", "bench"}) != 0)
    return 1;
  const fs::path git_out = work_dir / "git-status.txt";

  status::VosselRepositoryStatusArgs args;
  args.scan = true;
  args.staged = true;
  if (profile_calls > 0) {
    if (!call.run(status::status(ours, args)).ok()) return 1;
    std::printf("profiling\n");
    std::fflush(stdout);
    bench::perf_window(true);
    for (int i = 0; i < profile_calls; ++i)
      if (!call.run(status::status_read_only(ours, args)).ok()) return 1;
    bench::perf_window(false);
    (void)call.run(base::drain_background_tasks());
    std::error_code ec;
    fs::remove_all(work_dir, ec);
    return 0;
  }
  for (const char* name : {"unchanged", "1000 modified and 1000 new"}) {
    if (std::string(name) != "unchanged") {
      change_tree(ours, files);
      change_tree(git, files);
    }
    // Warm both sides (page cache, the modified-time records, git's index).
    if (!call.run(status::status(ours, args)).ok()) return 1;
    const std::size_t ours_paths = call.counted;
    const int git_lines = count_git_lines(g, git_out);
    if (git_lines < 0) return 1;
    std::printf("%s: ours reports %zu paths, git %d lines\n", name, ours_paths, git_lines);
    auto pairs = bench::alternate(
        rounds,
        [&] {
          bench::perf_window(true);
          auto run = bench::time_in_process([&] { return call.run(status::status_read_only(ours, args)).ok(); });
          bench::perf_window(false);
          return run;
        },
        [&] { return bench::time_children([&] { return count_git_lines(g, git_out) >= 0; }); });
    std::vector<double> ratios;
    for (const auto& p : pairs) {
      if (!p.engine.ok || !p.baseline.ok) return 1;
      std::printf("  round: ours %.1f ms (cpu %.1f), git %.1f ms (cpu %.1f)\n", p.engine.wall * 1000,
                  p.engine.cpu() * 1000, p.baseline.wall * 1000, p.baseline.cpu() * 1000);
      ratios.push_back(p.engine.wall / p.baseline.wall);
    }
    std::printf("%s, %d files: median wall ratio ours / git status --porcelain = %.3f\n", name, files,
                bench::median(ratios));
    bench::report_pairs(std::to_string(files), "status", pairs, false);
    std::fflush(stdout);
  }
  (void)call.run(base::drain_background_tasks());
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
