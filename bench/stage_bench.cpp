// Staging a new tree of 100,000 small files (50 folders of 100 folders of 20
// files) with the public call `vossel::file::stage` against `git add -A` on
// a copy of the same tree, in two forms:
//   - new tree: each round starts both sides from a repository that has
//     never seen the tree (git: a fresh repository, so every object is
//     written; ours: a fresh instance, so no state, store or modified-time
//     record survives), made outside the timing;
//   - re-stage: nothing staged, but what earlier rounds wrote stays (git's
//     index removed, its objects kept, so it hashes and skips the writes;
//     our staged anchor cleared, stores and records kept).
// Rounds alternate which side goes first and print the wall and CPU time of
// each (git's start-up included); the closing lines give the median ratios
// ours / git of CPU time and of wall time.
//   --folders=N  leaf folders (default 5000, a multiple of 100)
//   --files=N    files per leaf folder (default 20)
//   --rounds=N   rounds of each form (default 5)
//   --threads=N  engine worker threads (default 4)
//   --only=new|restage  one form only

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

void write_tree(const fs::path& root, int leaves, int files) {
  for (int leaf = 0; leaf < leaves; ++leaf) {
    const fs::path folder = root / ("t" + std::to_string(leaf / 100)) / ("s" + std::to_string(leaf % 100));
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) {
      char text[64];
      const int n = std::snprintf(text, sizeof text, "leaf %06d file %04d\n", leaf, f);
      bench::write_whole_file(folder / ("f" + std::to_string(f) + ".dat"),
                              std::span(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n)));
    }
  }
}

template <class T>
T run_in_call(asio::thread_pool& pool, std::shared_ptr<storage::ExecutionContext> context, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, storage::carry_detail::run_with_context<T>(std::move(context), std::move(aw)),
                        asio::use_future)
      .get();
}

// Nothing staged: the staged anchor cleared, as after a commit of nothing.
asio::awaitable<bool> clear_staged(fs::path tree) {
  auto token = co_await repository::acquire_repository_write_token(tree);
  auto opened = co_await repository::open_repository_for_call(token, tree);
  if (!opened) co_return false;
  auto cleared = co_await repository::store_staged_anchor(**opened, state::Hash32{});
  auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
  co_return cleared.has_value() && scope.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto folders_flag = bench::take_flag(argc, argv, "folders");
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  const auto only = bench::take_flag(argc, argv, "only");
  const int rounds = bench::take_rounds(argc, argv);
  const int leaves = folders_flag ? std::max(100, std::atoi(folders_flag->c_str()) / 100 * 100) : 5000;
  const int files = files_flag ? std::max(1, std::atoi(files_flag->c_str())) : 20;
  const int threads = threads_flag ? std::max(1, std::atoi(threads_flag->c_str())) : 4;
  const fs::path work = bench::make_work_dir("stage_bench");
  if (work.empty()) return 1;
  const fs::path ours_tree = work / "ours";
  const fs::path git_tree = work / "git";
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  auto context = std::make_shared<storage::ExecutionContext>();
  auto channel = storage::make_event_channel();
  context->event_sender = channel.handle();

  write_tree(ours_tree, leaves, files);
  write_tree(git_tree, leaves, files);
  bench::print_machine_load("before");

  // A fresh instance or repository; distinct ids each time, so nothing
  // kept in this process under the old ids can serve the new one.
  std::uint8_t generation = 0x44;
  auto fresh_ours = [&] {
    std::error_code ec;
    fs::remove_all(ours_tree / ".vossel", ec);
    ++generation;
    return !ec && run_in_call(pool, context,
                              repository::create_repository_instance(ours_tree, {{generation}, {0x43, generation}}));
  };
  auto fresh_git = [&] {
    std::error_code ec;
    fs::remove_all(git_tree / ".git", ec);
    return !ec && bench::run_tool({"git", "init", "-q", git_tree.string()}) == 0 &&
           bench::run_tool({"git", "-C", git_tree.string(), "config", "gc.auto", "0"}) == 0;
  };

  std::uint64_t staged_files = 0;
  bool all_staged = true;
  auto stage_ours = [&] {
    return bench::time_in_process([&] {
      staged_files = 0;
      auto record = run_in_call(pool, context, file::stage(ours_tree, file::VosselFileStageArgs{{ours_tree.string()}, 1, 0}));
      const bool ok = record.code == 0;
      if (!ok) std::fprintf(stderr, "stage failed: %.*s\n", static_cast<int>(record.message.len), record.message.ptr);
      error_set::free_error_record(record);
      while (auto m = channel.receiver.try_receive())
        if (auto t = m->event.payload_as<stage::StageTallyEvent>()) staged_files = t->counts[5];
      all_staged = all_staged && staged_files == static_cast<std::uint64_t>(leaves) * files;
      return ok;
    });
  };
  auto add_git = [&] {
    bench::Run r;
    const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    r.ok = bench::run_tool({"git", "-C", git_tree.string(), "add", "-A"}) == 0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::CpuSeconds after = bench::cpu_seconds(RUSAGE_CHILDREN);
    r.user = after.user - before.user;
    r.system = after.system - before.system;
    return r;
  };
  auto failed = [] {
    std::fprintf(stderr, "round set-up failed\n");
    return bench::Run{};
  };

  auto print_rounds = [&](const char* form, const std::vector<bench::Pair>& pairs) {
    for (std::size_t i = 0; i < pairs.size(); ++i)
      std::printf("%s round %zu: ours %.3f s CPU (%.3f s wall), git %.3f s CPU (%.3f s wall)\n", form, i + 1,
                  pairs[i].engine.cpu(), pairs[i].engine.wall, pairs[i].baseline.cpu(), pairs[i].baseline.wall);
  };
  std::vector<bench::Pair> new_pairs;
  std::vector<bench::Pair> restage_pairs;
  if (!only || *only == "new") {
    new_pairs = bench::alternate(
        rounds, [&] { return fresh_ours() ? stage_ours() : failed(); },
        [&] { return fresh_git() ? add_git() : failed(); });
    print_rounds("new tree", new_pairs);
  }
  if (!only || *only == "restage") {
    // Both sides once more so the stores hold the tree, then re-stage it.
    bool primed = fresh_ours() && stage_ours().ok && fresh_git() && add_git().ok;
    restage_pairs = bench::alternate(
        rounds, [&] { return primed && run_in_call(pool, context, clear_staged(ours_tree)) ? stage_ours() : failed(); },
        [&] {
          std::error_code ec;
          fs::remove(git_tree / ".git/index", ec);
          return primed && !ec ? add_git() : failed();
        });
    print_rounds("re-stage", restage_pairs);
  }
  std::printf("files staged per round: %llu of %d\n", static_cast<unsigned long long>(staged_files), leaves * files);
  if (!new_pairs.empty()) bench::report_pairs("new", "stage", new_pairs, false);
  if (!restage_pairs.empty()) bench::report_pairs("restage", "stage", restage_pairs, false);
  bench::print_machine_load("after");
  pool.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return all_staged ? 0 : 2;
}
