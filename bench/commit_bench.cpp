// A whole commit of 1,024 files of 1 MiB (half random bytes, half
// repetitive text) against git with git-lfs tracking the same files:
//   first   the engine's stage and commit of the new tree in a new instance
//           against `git add -A && git commit` in a new git repository whose
//           `.gitattributes` (`git lfs track`) is committed before the timing;
//   second  one byte of one file changed, stage and commit against
//           `git commit -a`.
// Both sides work on their own copy of the tree, read once before the first
// round so the page cache is warm for both. Each timed part starts from the
// same device state: a `sync` outside the timing writes back what the set-up
// and the previous parts left (the removed repositories of the last round,
// git's LFS objects written without a sync), so neither side pays for the
// other's deletions (discards at the next journal commit) or dirty page cache
// inside its own file syncs. Rounds alternate which side goes first; the
// closing lines give the median ratio ours / git of wall and CPU time, and
// the bytes the second commit adds to the engine's stores on disk.
// Each round also splits the engine's first commit into its stage and its
// commit, wall and CPU.
//   --files=N    files (default 1024)
//   --rounds=N   rounds (default 5)
//   --threads=N  engine worker threads (default: the workers the engine's own
//                runtime gives a call, one per processor; git and git-lfs use
//                every processor too, so fewer would handicap the engine)
//   --ours-only  time the engine's side alone (for profiling; no ratios)
//   --words      the files of vossel_commands_bench: the text files are text
//                of words, which zstd's level 6 compresses about 75 times
//                more slowly than the default's one repeated line; the
//                engine's commit of the tree that the commit command
//                benchmark commits
//   --profile-second=N  after one first commit, N second commits of the
//                engine alone (medians of the whole and of its stage), then N
//                repository opens and closes alone; for `perf record` of the
//                second commit (the line "timing N second commits" marks
//                where it starts); no ratios

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/thread_plan.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/test_support.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

constexpr std::size_t kChangedOffset = 123457;

fs::path file_path(int i) { return fs::path("d" + std::to_string(i / 32)) / ("f" + std::to_string(i) + ".bin"); }

std::vector<std::uint8_t> file_content(int i, bool words) {
  if (words) return bench::make_marked_input(i);
  if (i % 2 == 0) return vossel::testing::noise(bench::kMiB, static_cast<std::uint64_t>(i) + 1);
  const std::string line = "line of file " + std::to_string(i) + " repeated until the file is full\n";
  std::string text;
  while (text.size() < bench::kMiB) text += line;
  return std::vector<std::uint8_t>(text.begin(), text.begin() + bench::kMiB);
}

bool write_tree(const fs::path& root, int files, bool words) {
  for (int i = 0; i < files; ++i) {
    fs::create_directories((root / file_path(i)).parent_path());
    if (!bench::write_whole_file(root / file_path(i), file_content(i, words))) return false;
  }
  return true;
}

// Flips (or flips back) one byte of one file in place.
bool flip_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  char c = 0;
  f.seekg(static_cast<std::streamoff>(kChangedOffset));
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5A);
  f.seekp(static_cast<std::streamoff>(kChangedOffset));
  f.write(&c, 1);
  return static_cast<bool>(f);
}

void read_tree(const fs::path& root) {
  std::vector<char> buffer(bench::kMiB);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    }
}

std::uint64_t bytes_below(const fs::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Writes back every dirty page and finishes pending discards, so that the
// next timed part meets an idle device.
void settle_device() { ::sync(); }

template <class T>
T run_in_call(asio::thread_pool& pool, std::shared_ptr<storage::ExecutionContext> context, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, storage::carry_detail::run_with_context<T>(std::move(context), std::move(aw)),
                        asio::use_future)
      .get();
}

asio::awaitable<bool> put_on_branch(fs::path tree) {
  auto token = co_await repository::acquire_repository_write_token(tree);
  auto opened = co_await repository::open_repository_for_call(token, tree);
  if (!opened) co_return false;
  auto stored = co_await repository::store_current_anchor_branch(**opened, repository::BranchId{0x42, 0x52});
  auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
  co_return stored.has_value() && scope.has_value();
}

asio::awaitable<bool> commit_staged(fs::path tree, std::string message) {
  auto token = co_await repository::acquire_repository_write_token(tree);
  auto opened = co_await repository::open_repository_for_call(token, tree);
  if (!opened) co_return false;
  commit::CommitRequest request;
  request.message = std::move(message);
  auto committed = co_await commit::run_commit_in_filesystem_operation(
      *opened, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
  if (!committed) std::fprintf(stderr, "commit failed: %s\n", committed.error().display().c_str());
  auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
  co_return committed.has_value() && scope.has_value();
}

asio::awaitable<bool> open_only(fs::path tree) {
  auto token = co_await repository::acquire_repository_write_token(tree);
  auto opened = co_await repository::open_repository_for_call(token, tree);
  if (!opened) co_return false;
  auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
  co_return scope.has_value();
}

bench::Run time_tools(const std::vector<std::vector<std::string>>& commands) {
  bench::Run r;
  const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  r.ok = true;
  for (const auto& c : commands) r.ok = r.ok && bench::run_tool(c) == 0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bench::CpuSeconds after = bench::cpu_seconds(RUSAGE_CHILDREN);
  r.user = after.user - before.user;
  r.system = after.system - before.system;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  const auto profile_flag = bench::take_flag(argc, argv, "profile-second");
  const int profile_seconds = profile_flag ? std::max(1, std::atoi(profile_flag->c_str())) : 0;
  const bool words = bench::take_switch(argc, argv, "words");
  bool ours_only = false;
  for (int i = 1; i < argc; ++i) ours_only = ours_only || std::string_view(argv[i]) == "--ours-only";
  const int rounds = bench::take_rounds(argc, argv);
  const int files = files_flag ? std::max(2, std::atoi(files_flag->c_str())) : 1024;
  const int threads =
      threads_flag ? std::max(1, std::atoi(threads_flag->c_str()))
                   : static_cast<int>(base::engine_thread_plan(base::process_env(), base::available_processors(), 2).workers);
  const fs::path work = bench::make_work_dir("commit_bench");
  if (work.empty()) return 1;
  const fs::path ours_tree = work / "ours";
  const fs::path git_tree = work / "git";
  const fs::path changed = file_path(files / 2 + 1);
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  auto context = std::make_shared<storage::ExecutionContext>();
  auto channel = storage::make_event_channel();
  context->event_sender = channel.handle();
  auto drain = [&] {
    while (channel.receiver.try_receive()) {
    }
  };

  if (profile_seconds > 0) ours_only = true;
  if (!write_tree(ours_tree, files, words) || (!ours_only && !write_tree(git_tree, files, words))) {
    std::fprintf(stderr, "writing the tree failed\n");
    return 1;
  }
  read_tree(ours_tree);
  if (!ours_only) read_tree(git_tree);
  bench::print_machine_load("before");
  std::printf("engine threads: %d\n", threads);

  const std::string git = git_tree.string();
  auto git_cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", git, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"});
    return args;
  };
  std::uint64_t added_max = 0;
  std::vector<double> added;

  struct Side {
    bench::Run first, second;
    bench::Run first_stage;  // the stage half of `first`
  };
  auto ours = [&]() -> Side {
    Side s;
    std::error_code ec;
    fs::remove_all(ours_tree / ".vossel", ec);
    if (!run_in_call(pool, context, repository::create_repository_instance(ours_tree, {{0x42}, {0x43}})) ||
        !run_in_call(pool, context, put_on_branch(ours_tree)))
      return s;
    settle_device();
    bench::Run stage_run;
    auto stage_and_commit = [&](const char* message) {
      bool ok = false;
      stage_run = bench::time_in_process([&] {
        auto record =
            run_in_call(pool, context, file::stage(ours_tree, file::VosselFileStageArgs{{ours_tree.string()}, 1, 0}));
        ok = record.code == 0;
        if (!ok) std::fprintf(stderr, "stage failed: %.*s\n", static_cast<int>(record.message.len), record.message.ptr);
        error_set::free_error_record(record);
        return ok;
      });
      drain();
      ok = ok && run_in_call(pool, context, commit_staged(ours_tree, message));
      drain();
      return ok;
    };
    s.first = bench::time_in_process([&] { return stage_and_commit("first"); });
    s.first_stage = stage_run;
    const std::uint64_t before = bytes_below(ours_tree / ".vossel");
    flip_byte(ours_tree / changed);
    settle_device();
    s.second = bench::time_in_process([&] { return stage_and_commit("second"); });
    const std::uint64_t grown = bytes_below(ours_tree / ".vossel") - before;
    added.push_back(static_cast<double>(grown));
    added_max = std::max(added_max, grown);
    flip_byte(ours_tree / changed);
    return s;
  };
  auto theirs = [&]() -> Side {
    Side s;
    if (ours_only) {
      s.first.ok = s.second.ok = true;
      return s;
    }
    std::error_code ec;
    fs::remove_all(git_tree / ".git", ec);
    if (bench::run_tool({"git", "init", "-q", git}) != 0 || bench::run_tool(git_cmd({"config", "gc.auto", "0"})) != 0 ||
        bench::run_tool(git_cmd({"lfs", "install", "--local"})) != 0 ||
        bench::run_tool(git_cmd({"lfs", "track", "*.bin"})) != 0 ||
        bench::run_tool(git_cmd({"add", ".gitattributes"})) != 0 ||
        bench::run_tool(git_cmd({"commit", "-q", "-m", "attributes"})) != 0)
      return s;
    settle_device();
    s.first = time_tools({git_cmd({"add", "-A"}), git_cmd({"commit", "-q", "-m", "first"})});
    flip_byte(git_tree / changed);
    settle_device();
    s.second = time_tools({git_cmd({"commit", "-q", "-a", "-m", "second"})});
    flip_byte(git_tree / changed);
    return s;
  };

  if (profile_seconds > 0) {
    const Side s = ours();
    if (!s.second.ok) return 1;
    std::vector<double> wall, cpu, stage_wall, stage_cpu;
    std::printf("timing %d second commits\n", profile_seconds);
    // ours() left the working copy one byte away from its last commit.
    for (int r = 0; r < profile_seconds; ++r) {
      bench::Run stage_run;
      const bench::Run run = bench::time_in_process([&] {
        bool ok = false;
        stage_run = bench::time_in_process([&] {
          auto record =
              run_in_call(pool, context, file::stage(ours_tree, file::VosselFileStageArgs{{ours_tree.string()}, 1, 0}));
          ok = record.code == 0;
          error_set::free_error_record(record);
          drain();
          return ok;
        });
        ok = ok && run_in_call(pool, context, commit_staged(ours_tree, "again " + std::to_string(r)));
        drain();
        return ok;
      });
      if (!run.ok) return 1;
      flip_byte(ours_tree / changed);
      wall.push_back(run.wall);
      cpu.push_back(run.cpu());
      stage_wall.push_back(stage_run.wall);
      stage_cpu.push_back(stage_run.cpu());
    }
    std::printf("second commit alone: median %.4f s wall, %.4f s CPU (%d commits); its stage %.4f s wall, %.4f s CPU\n",
                bench::median(wall), bench::median(cpu), profile_seconds, bench::median(stage_wall),
                bench::median(stage_cpu));
    {
      std::vector<double> ow, oc;
      for (int r = 0; r < profile_seconds; ++r) {
        const bench::Run run = bench::time_in_process([&] { return run_in_call(pool, context, open_only(ours_tree)); });
        ow.push_back(run.wall);
        oc.push_back(run.cpu());
      }
      std::printf("open and close alone: median %.4f s wall, %.4f s CPU\n", bench::median(ow), bench::median(oc));
    }
    pool.join();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }

  std::vector<bench::Pair> first, second;
  for (int r = 0; r < rounds; ++r) {
    Side a, b;
    if (r % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    first.push_back({a.first, b.first});
    second.push_back({a.second, b.second});
    std::printf("round %d: first ours stage %.3f s CPU (%.3f s wall), commit %.3f s CPU (%.3f s wall)\n", r + 1,
                a.first_stage.cpu(), a.first_stage.wall, a.first.cpu() - a.first_stage.cpu(),
                a.first.wall - a.first_stage.wall);
    std::printf("round %d: first ours %.3f s CPU (%.3f s wall), git+lfs %.3f s CPU (%.3f s wall); second ours %.3f s "
                "(%.3f s wall), git %.3f s (%.3f s wall)\n",
                r + 1, a.first.cpu(), a.first.wall, b.first.cpu(), b.first.wall, a.second.cpu(), a.second.wall,
                b.second.cpu(), b.second.wall);
    if (!a.first.ok || !b.first.ok || !a.second.ok || !b.second.ok) break;
  }
  bench::report_pairs("tree", "first", first, false);
  bench::report_pairs("tree", "second", second, false);
  std::printf("bytes the second commit added to the stores: median %.0f, largest %llu (target under %zu)\n",
              bench::median(added), static_cast<unsigned long long>(added_max), bench::kMiB);
  bench::print_machine_load("after");
  pool.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
