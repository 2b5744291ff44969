// The cost of the engine call frame for a reading call that does nothing
// but read its branch's latest revision (take the call's context, open the
// repository, run the body, flush in the background, release, relay the
// outcome) against `git rev-parse HEAD` in a git repository of the same
// files. Both repositories hold N small files in N/20 folders, committed
// once before the timing. Rounds alternate which side goes first; each
// round times `--calls` calls of each side and reports the median per-call
// ratio ours / git of wall time, then the summary line with CPU (git's: its
// processes').
//   --files=N   files (default 100000)
//   --calls=N   calls per side and round (default 200)
//   --rounds=N  rounds (default 5)
//   --profile=N only N calls of ours, no git (for a profiler attached to
//               this process once it prints "profiling", or one started
//               with VOSSEL_PERF_CTL, which samples only these calls)

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine_call.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/test_support.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

using Call = bench::EngineCall;

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 20));
    if (i % 20 == 0) fs::create_directories(folder);
    vossel::testing::write_file(folder / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  }
}

asio::awaitable<repository::CallOutcome> read_latest(fs::path work) {
  co_return co_await repository::run_repository_call(
      "vossel::branch::info", work, repository::CallForm::Reading, "{}",
      [](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
        branch::RepositoryHandle handle{repo->id(), repo->access, repo->record->stores.mutable_store, {}};
        auto latest = co_await branch::load_branch_head_and_metadata(handle, "main");
        co_return repository::outcome_of(latest);
      });
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("100000"));
  const int calls = std::stoi(bench::take_flag(argc, argv, "calls").value_or("200"));
  const int profile_calls = std::stoi(bench::take_flag(argc, argv, "profile").value_or("0"));
  const int rounds = bench::take_rounds(argc, argv);
  const fs::path work_dir = bench::make_work_dir("call-frame-bench");
  const fs::path ours = work_dir / "ours", git = work_dir / "git";
  fs::create_directories(ours);
  fs::create_directories(git);
  ::setenv("VOSSEL_GLOBAL_PATH", (work_dir / "global").c_str(), 1);
  write_tree(ours, files);
  write_tree(git, files);

  Call call;
  call.context->local_only = true;
  if (!call.run(repository::create({}, ours)).ok()) return 1;
  call.context->local_only = false;
  auto staged = call.run(file::stage(ours, file::VosselFileStageArgs{{ours.string()}, 1, 0}));
  if (staged.code != 0) return 1;
  auto committed = call.run(repository::run_repository_call(
      "vossel::revision::commit", ours, repository::CallForm::Writing, "{}",
      [](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
        commit::CommitRequest request;
        request.message = "bench";
        co_return repository::outcome_of(co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
      }));
  if (!committed.ok()) return 1;
  (void)call.run(base::drain_background_tasks());
  const std::string g = git.string();
  if (bench::run_tool({"git", "-C", g, "init", "-q"}) != 0 || bench::run_tool({"git", "-C", g, "add", "-A"}) != 0 ||
      bench::run_tool({"git", "-C", g, "-c", "gc.auto=0", "-c", "user.name=b", "-c", "user.email=b@example.invalid",
                       "commit", "-qm", "bench"}) != 0)
    return 1;
  if (profile_calls > 0) {
    std::printf("profiling\n");
    std::fflush(stdout);
    bench::perf_window(true);
    for (int i = 0; i < profile_calls; ++i)
      if (!call.run(read_latest(ours)).ok()) return 1;
    (void)call.run(base::drain_background_tasks());
    bench::perf_window(false);
    std::error_code ec;
    fs::remove_all(work_dir, ec);
    return 0;
  }
  const int devnull = ::open("/dev/null", O_WRONLY);

  auto pairs = bench::alternate(
      rounds,
      [&] {
        return bench::time_in_process([&] {
          for (int i = 0; i < calls; ++i) {
            if (!call.run(read_latest(ours)).ok()) return false;
          }
          (void)call.run(base::drain_background_tasks());
          return true;
        });
      },
      [&] {
        return bench::time_children([&] {
          for (int i = 0; i < calls; ++i)
            if (bench::run_tool({"git", "-C", g, "rev-parse", "HEAD"}, devnull) != 0) return false;
          return true;
        });
      });
  std::vector<double> ratios;
  for (const auto& p : pairs) {
    if (!p.engine.ok || !p.baseline.ok) return 1;
    std::printf("round: ours %.3f ms/call, git %.3f ms/call\n", p.engine.wall * 1000 / calls,
                p.baseline.wall * 1000 / calls);
    ratios.push_back(p.engine.wall / p.baseline.wall);
  }
  std::printf("files %d, calls %d: median wall ratio ours / git rev-parse HEAD = %.3f\n", files, calls,
              bench::median(ratios));
  bench::report_pairs(std::to_string(files), "call frame", pairs, false);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
