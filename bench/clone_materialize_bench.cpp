// The clone's walk and materializer writing a committed tree of N files of
// M MiB from the local store into an empty folder, against `cp -r` of the same
// tree. Rounds alternate which side goes first; each writes into a fresh
// folder that is removed afterwards. Reports the median wall ratio ours / cp,
// then the summary line with CPU (cp's: its process).
//   --files=N   files (default 1024)
//   --mib=M     MiB per file (default 1)
//   --rounds=N  rounds (default 5)
//   --durable=1 also against `cp -r` whose copies are then flushed one by
//               one, 16 `sync` processes at once: ours makes every file
//               durable before it takes its name while cp alone leaves its
//               bytes in the page cache, so this pair shows ours against a
//               copy that pays for the same flushes (default 0)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine_call.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/clone/clone_materialize.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/test_support.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

using Call = bench::EngineCall;

// Walks the committed state into `target` and writes every file.
asio::awaitable<clone::CloneResult<void>> materialize_into(repository::SharedRepository repo, state::Hash32 revision,
                                                            fs::path target) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = co_await state::open_state_header(*repo->access, revision);
  if (!opened) co_return std::unexpected(clone::CloneError(std::move(opened).error()));
  auto operation = working_copy::FilesystemOperation::native(target.string());
  auto handles = std::make_shared<clone::CloneTargetHandles>();
  handles->operation = operation;
  handles->key_form.repository_id = repo->id();
  auto progress = std::make_shared<clone::CloneProgress>();
  auto [files, queue] = storage::make_bounded_channel<clone::CloneFileEntry>(clone::kFileQueueCapacity);
  auto walk = clone::new_clone_tree_walk(executor, *opened, repo->access, nullptr,
                                         clone::CloneMode{handles, progress, std::move(files)});
  auto submitted = co_await clone::submit_clone_walk_root(walk);
  if (!submitted) co_return submitted;
  clone::MaterializeInputs in;
  in.files = std::move(queue);
  in.target = handles;
  in.progress = progress;
  state::TaskGroup<clone::CloneResult<void>> writer(executor);
  writer.spawn(clone::materialize_cloned_content(std::move(in)));
  auto walked = co_await clone::finish_clone_walk_with_progress(walk, progress);
  walk.reset();
  auto written = co_await writer.next();
  (void)co_await working_copy::finish_filesystem_operation(operation);
  if (!walked) co_return walked;
  if (!written || !written->has_value()) co_return std::unexpected(clone::CloneError::internal("writer failed"));
  co_return std::move(**written);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("1024"));
  const int mib = std::stoi(bench::take_flag(argc, argv, "mib").value_or("1"));
  const int rounds = bench::take_rounds(argc, argv);
  const bool durable = bench::take_flag(argc, argv, "durable").value_or("0") == "1";
  const fs::path work_dir = bench::make_work_dir("clone-materialize-bench");
  const fs::path source = work_dir / "source";
  fs::create_directories(source / "data");
  ::setenv("VOSSEL_GLOBAL_PATH", (work_dir / "global").c_str(), 1);
  std::mt19937_64 random(7);
  std::string content(static_cast<std::size_t>(mib) << 20, '\0');
  for (int i = 0; i < files; ++i) {
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      const std::uint64_t v = random();
      std::memcpy(content.data() + at, &v, 8);
    }
    vossel::testing::write_file(source / "data" / ("f" + std::to_string(i) + ".bin"), content);
  }

  Call call;
  call.context->local_only = true;
  if (!call.run(repository::create({}, source)).ok()) return 1;
  auto staged = call.run(file::stage(source, file::VosselFileStageArgs{{source.string()}, 1, 0}));
  if (staged.code != 0) return 1;
  state::Hash32 revision{};
  auto committed = call.run(repository::run_repository_call(
      "vossel::revision::commit", source, repository::CallForm::Writing, "{}",
      [&revision](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
        commit::CommitRequest request;
        request.message = "bench";
        auto done = co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        if (done) revision = *done;
        co_return repository::outcome_of(done);
      }));
  if (!committed.ok()) return 1;
  (void)call.run(base::drain_background_tasks());

  int round = 0;
  auto ours = [&] {
    const fs::path target = work_dir / ("ours" + std::to_string(round));
    fs::create_directories(target);
    bench::perf_window(true);
    auto run = bench::time_in_process([&] {
      auto outcome = call.run(repository::run_repository_call(
          "bench::materialize", source, repository::CallForm::Reading, "{}",
          [&](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
            auto done = co_await materialize_into(repo, revision, target);
            co_return repository::outcome_of(done);
          }));
      return outcome.ok() && fs::exists(target / "data" / "f0.bin");
    });
    bench::perf_window(false);
    fs::remove_all(target);
    return run;
  };
  auto copy = [&](bool synced) {
    const fs::path target = work_dir / ("cp" + std::to_string(round++));
    auto run = bench::time_children([&] {
      if (bench::run_tool({"cp", "-r", (source / "data").string(), target.string()}) != 0) return false;
      // One file system sync would also wait for whatever else the machine
      // wrote meanwhile; each copy is flushed by itself instead.
      return !synced || bench::run_tool({"sh", "-c", "find \"$0\" -type f -print0 | xargs -0 -P 16 -n 64 sync --",
                                         target.string()}) == 0;
    });
    fs::remove_all(target);
    return run;
  };
  auto report = [&](const std::vector<bench::Pair>& pairs, const char* baseline, const char* name) {
    std::vector<double> ratios;
    for (const auto& p : pairs) {
      if (!p.engine.ok || !p.baseline.ok) return false;
      std::printf("round: ours %.1f ms, %s %.1f ms\n", p.engine.wall * 1000, baseline, p.baseline.wall * 1000);
      ratios.push_back(p.engine.wall / p.baseline.wall);
    }
    std::printf("%d files of %d MiB: median wall ratio ours / %s = %.3f\n", files, mib, baseline,
                bench::median(ratios));
    bench::report_pairs(std::to_string(files), name, pairs, false);
    return true;
  };
  if (!report(bench::alternate(rounds, ours, [&] { return copy(false); }), "cp -r", "materialize")) return 1;
  if (durable &&
      !report(bench::alternate(rounds, ours, [&] { return copy(true); }), "cp -r + flushes", "materialize durable"))
    return 1;
  std::fflush(stdout);
  (void)call.run(base::drain_background_tasks());
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
