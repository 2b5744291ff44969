// Creating a branch and switching between two branches on a working copy of
// 100,000 files (100 folders of 1,000 files of 1 KiB), where the two
// branches differ in 1,000 files, against `git switch -c` and `git switch`
// on a git repository of the same files. Set-up, outside the timing: both
// sides commit the tree on "main", make "feature" with 1,000 files changed
// and committed on it, and go back to "main". Then, per round:
//   create  the public branch creation call (the working copy is put on the
//           new branch, its files stay) against `git switch -c`, and again
//           against `git -c core.fsync=all switch -c` (git flushes no
//           reference by default; every record of ours is flushed);
//   switch  the public branch switch to "feature" and back to "main" (each
//           timed on its own, both reported) against `git switch`.
// Rounds alternate which side goes first; each closing line gives the median
// ratio ours / git (git's start-up included).
//   --folders=N  folders (default 100)
//   --files=N    files per folder (default 1000)
//   --changed=N  files that differ between the branches (default 1000)
//   --rounds=N   rounds (default 5)
//   --threads=N  engine worker threads (default 4)
//   --profile=N  only N creations of ours, each followed by the switch back
//                to "main", no git (for a profiler attached once it prints
//                "profiling", or one started with VOSSEL_PERF_CTL, which
//                samples only the creations)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/switch/branch_switch.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

struct SwitchBench {
  asio::thread_pool pool;
  std::shared_ptr<storage::ExecutionContext> context = std::make_shared<storage::ExecutionContext>();
  storage::EventChannel channel = storage::make_event_channel();
  sync::SyncServices services;

  explicit SwitchBench(int threads) : pool(static_cast<std::size_t>(threads)) {
    context->event_sender = channel.handle();
    context->local_only = true;
    services.repository_metadata =
        [](const repository::Repository& repo) -> asio::awaitable<sync::SyncResult<sync::RepositoryMetadata>> {
      auto address = co_await repository::load_repository_metadata(repo);
      if (!address) co_return std::unexpected(sync::SyncError(std::move(address).error()));
      auto record = co_await repository::read_repository_metadata(repo, *address);
      if (!record) co_return std::unexpected(sync::SyncError(std::move(record).error()));
      co_return sync::RepositoryMetadata{record->default_branch, record->default_branch_name};
    };
    services.branch_metadata = [](const branch::RepositoryHandle& h,
                                  const branch::BranchId& id) -> asio::awaitable<sync::SyncResult<sync::BranchMetadata>> {
      auto block = co_await branch::load_branch_metadata(h, id);
      if (!block) co_return std::unexpected(sync::SyncError(std::move(block).error()));
      sync::BranchMetadata out;
      out.name = std::string(branch::read_branch_name(*block).value_or(""));
      for (const auto& point : branch::read_branch_parent_metadata(*block)) out.parent_revisions.push_back(point.revision);
      co_return out;
    };
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    auto done = asio::co_spawn(pool, storage::carry_detail::run_with_context<T>(context, std::move(aw)), asio::use_future);
    if constexpr (std::is_void_v<T>) {
      done.get();
      drain();
    } else {
      T out = done.get();
      drain();
      return out;
    }
  }
  void drain() {
    while (channel.receiver.try_receive()) {
    }
  }

  bool report(const repository::CallOutcome& outcome, const char* what) {
    if (!outcome.ok()) std::fprintf(stderr, "%s failed: %s\n", what, outcome.message.value_or("").c_str());
    return outcome.ok();
  }

  bool stage_all(const fs::path& work) {
    auto record = run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
    const bool ok = record.code == 0;
    if (!ok) std::fprintf(stderr, "stage failed: %.*s\n", static_cast<int>(record.message.len), record.message.ptr);
    error_set::free_error_record(record);
    return ok;
  }

  bool commit(const fs::path& work, const std::string& message) {
    return run([&]() -> asio::awaitable<bool> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      if (!opened) co_return false;
      commit::CommitRequest request;
      request.message = message;
      auto committed = co_await commit::run_commit_in_filesystem_operation(
          *opened, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
      if (!committed) std::fprintf(stderr, "commit failed: %s\n", committed.error().display().c_str());
      auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
      co_return committed.has_value() && scope.has_value();
    }());
  }

  bool create_branch(const fs::path& work, const std::string& name) {
    return report(run(branch::create(branch::VosselBranchCreateArgs{name, "", std::nullopt}, work)), "branch create");
  }

  bool switch_to(const fs::path& work, const std::string& name) {
    sync::VosselBranchSwitchArgs args;
    args.branch = name;
    return report(run(branch_switch::switch_branch_call(args, work, services)), "branch switch");
  }
};

std::string folder_name(int folder) { return "d" + std::to_string(folder); }
std::string file_name(int file) { return "f" + std::to_string(file) + ".dat"; }

// File bytes: the random block with the file's number and a version byte.
std::vector<std::uint8_t> file_bytes(const std::vector<std::uint8_t>& block, int index, std::uint8_t version) {
  std::vector<std::uint8_t> out = block;
  std::memcpy(out.data(), &index, sizeof index);
  out[sizeof index] = version;
  return out;
}

bool write_tree(const fs::path& root, const std::vector<std::uint8_t>& block, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    fs::create_directories(root / folder_name(d));
    for (int f = 0; f < files; ++f)
      if (!bench::write_whole_file(root / folder_name(d) / file_name(f), file_bytes(block, d * files + f, 0)))
        return false;
  }
  return true;
}

// Rewrites `changed` files spread over the folders with version 1.
bool change_files(const fs::path& root, const std::vector<std::uint8_t>& block, int folders, int files, int changed) {
  const int total = folders * files;
  const int step = std::max(1, total / std::max(1, changed));
  for (int i = 0, n = 0; i < total && n < changed; i += step, ++n)
    if (!bench::write_whole_file(root / folder_name(i / files) / file_name(i % files), file_bytes(block, i, 1)))
      return false;
  return true;
}

bench::Run time_git(std::vector<std::string> args) {
  return bench::time_children([&] { return bench::run_tool(std::move(args)) == 0; });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto folders_flag = bench::take_flag(argc, argv, "folders");
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto changed_flag = bench::take_flag(argc, argv, "changed");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  const int rounds = bench::take_rounds(argc, argv);
  const int profile_creates = std::atoi(bench::take_flag(argc, argv, "profile").value_or("0").c_str());
  const int folders = folders_flag ? std::max(1, std::atoi(folders_flag->c_str())) : 100;
  const int files = files_flag ? std::max(1, std::atoi(files_flag->c_str())) : 1000;
  const int changed = changed_flag ? std::max(1, std::atoi(changed_flag->c_str())) : 1000;
  const int threads = threads_flag ? std::max(1, std::atoi(threads_flag->c_str())) : 4;
  const fs::path work = bench::make_work_dir("branch_switch_bench");
  if (work.empty()) return 1;
  const fs::path ours = work / "ours";
  const fs::path git = work / "git";
  fs::create_directories(ours);
  fs::create_directories(git);
  const auto block = bench::make_random_input(1024);

  SwitchBench engine(threads);
  const auto setup_start = std::chrono::steady_clock::now();
  bool ok = engine.report(engine.run(repository::create({}, ours)), "repository create");
  if (ok) (void)engine.run(base::drain_background_tasks());
  ok = ok && write_tree(ours, block, folders, files) &&
       (profile_creates > 0 || write_tree(git, block, folders, files));
  ok = ok && engine.stage_all(ours) && engine.commit(ours, "tree");
  ok = ok && engine.create_branch(ours, "feature") && change_files(ours, block, folders, files, changed) &&
       engine.stage_all(ours) && engine.commit(ours, "feature") && engine.switch_to(ours, "main");
  if (ok && profile_creates > 0) {
    std::printf("profiling\n");
    std::fflush(stdout);
    std::vector<double> wall, cpu;
    for (int i = 0; ok && i < profile_creates; ++i) {
      bench::perf_window(true);
      const auto r = bench::time_in_process([&] { return engine.create_branch(ours, "profile-" + std::to_string(i)); });
      bench::perf_window(false);
      wall.push_back(r.wall);
      cpu.push_back(r.cpu());
      ok = r.ok && engine.switch_to(ours, "main");
    }
    std::printf("%zu creations: median %.4f s wall, %.4f s CPU\n", wall.size(), bench::median(wall),
                bench::median(cpu));
    engine.pool.join();
    bench::remove_work_dir(work);
    return ok ? 0 : 1;
  }
  const std::string g = git.string();
  ok = ok && bench::run_tool({"git", "init", "-q", "-b", "main", g}) == 0 &&
       bench::run_tool({"git", "-C", g, "config", "gc.auto", "0"}) == 0 &&
       bench::run_tool({"git", "-C", g, "add", "-A"}) == 0 &&
       bench::run_tool({"git", "-C", g, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "tree"}) == 0 &&
       bench::run_tool({"git", "-C", g, "switch", "-q", "-c", "feature"}) == 0 &&
       change_files(git, block, folders, files, changed) && bench::run_tool({"git", "-C", g, "add", "-A"}) == 0 &&
       bench::run_tool({"git", "-C", g, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "f"}) == 0 &&
       bench::run_tool({"git", "-C", g, "switch", "-q", "main"}) == 0;
  if (!ok) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  std::printf("%d files of 1 KiB, %d differ between the branches, %d engine threads; set-up %.1f s\n",
              folders * files, changed, threads,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count());
  bench::print_machine_load("before");

  // Rounds of creations named `prefix` and a number, ours against
  // `git <git_options> switch -c`.
  const auto compare_creations = [&](const std::string& prefix, const std::vector<std::string>& git_options) {
    int ours_round = 0;
    int git_round = 0;
    return bench::alternate(
        rounds,
        [&] {
          const std::string name = "ours-" + prefix + std::to_string(ours_round++);
          auto r = bench::time_in_process([&] { return engine.create_branch(ours, name); });
          // Back on "main" outside the timing (nothing differs).
          r.ok = r.ok && engine.switch_to(ours, "main");
          return r;
        },
        [&] {
          std::vector<std::string> args{"git", "-C", g};
          args.insert(args.end(), git_options.begin(), git_options.end());
          for (const char* arg : {"switch", "-q", "-c"}) args.emplace_back(arg);
          args.push_back("git-" + prefix + std::to_string(git_round++));
          auto r = time_git(args);
          r.ok = r.ok && bench::run_tool({"git", "-C", g, "switch", "-q", "main"}) == 0;
          return r;
        });
  };
  const auto create_pairs = compare_creations("", {});
  // git flushes no reference by default; this git flushes everything it
  // writes, as every record of ours is flushed before it takes its name.
  const auto flushed_create_pairs =
      compare_creations("flushed-", {"-c", "core.fsync=all", "-c", "core.fsyncMethod=fsync"});
  std::vector<bench::Pair> to_feature, to_main;
  for (int r = 0; r < rounds; ++r) {
    bench::Pair there, back;
    auto ours_round = [&] {
      there.engine = bench::time_in_process([&] { return engine.switch_to(ours, "feature"); });
      back.engine = bench::time_in_process([&] { return engine.switch_to(ours, "main"); });
    };
    auto git_round = [&] {
      there.baseline = time_git({"git", "-C", g, "switch", "-q", "feature"});
      back.baseline = time_git({"git", "-C", g, "switch", "-q", "main"});
    };
    if (r % 2 == 0) {
      ours_round();
      git_round();
    } else {
      git_round();
      ours_round();
    }
    to_feature.push_back(there);
    to_main.push_back(back);
    if (!there.engine.ok || !back.engine.ok || !there.baseline.ok || !back.baseline.ok) break;
  }
  for (std::size_t i = 0; i < to_feature.size(); ++i)
    std::printf("round %zu: to feature ours %.3f s wall, git %.3f s wall; to main ours %.3f s, git %.3f s\n", i + 1,
                to_feature[i].engine.wall, to_feature[i].baseline.wall, to_main[i].engine.wall,
                to_main[i].baseline.wall);
  bench::report_pairs("branch", "create", create_pairs, false);
  bench::report_pairs("branch", "create-vs-git-fsync-all", flushed_create_pairs, false);
  bench::report_pairs("branch", "to-feature", to_feature, false);
  bench::report_pairs("branch", "to-main", to_main, false);
  bench::print_machine_load("after");
  engine.pool.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
