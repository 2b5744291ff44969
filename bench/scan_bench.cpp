// The working-tree scan of 100,000 files in 5,000 folders (50 folders of 100
// folders of 20 files) against the state that records them, with warm
// modified-time records, against `git status --porcelain` on a git
// repository of the same files with a warm index. Three cases: the tree
// unchanged, 1,000 files rewritten with the same size (both sides must read
// them), and 1,000 new files. Each side has its own copy of the tree (a scan
// would see git's folder, git the engine's). Rounds alternate the two sides
// and print the CPU and wall time of each (git's start-up included) and the
// median ratios ours / git per case. Both sides must report exactly the changes.
//   --folders=N  leaf folders (default 5000, a multiple of 100)
//   --files=N    files per leaf folder (default 20)
//   --rounds=N   rounds per case (default 5)
//   --threads=N  engine worker threads (default 4)
//   --ours_only  skip git in the rounds (for profiling our side)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/scan/working_tree_scan.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/store/open_store.hpp"

// The engine's allocator, as the program that runs it installs it.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

// The awaitable does nothing until co_spawn starts it on the pool. get() then blocks the calling
// thread until the result is ready and rethrows an exception the coroutine let out. Call it from
// the main thread only: on a pool thread it would hold a worker that the coroutine may need.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, std::move(aw), asio::use_future).get();
}

std::string file_name(int f) { return "f" + std::to_string(f) + ".dat"; }
// Leaf 4321 becomes t43/s21. build makes the same names from leaf / 100 and leaf % 100, so the two
// must change together or the recorded state no longer matches the files on disk.
std::string folder_of(int leaf) { return "t" + std::to_string(leaf / 100) + "/s" + std::to_string(leaf % 100); }
std::string content_of(int leaf, int f, int version) {
  // Same length for every version: a rewrite keeps the size.
  char text[64];
  // The zero-padded fields fix the length at 39 characters while leaf stays under 1,000,000, f
  // under 10,000 and version under 100. A wider number would lengthen the text, and a rewrite
  // would then show by its size alone.
  std::snprintf(text, sizeof text, "leaf %06d file %04d version %02d ......", leaf, f, version);
  return text;
}

// Builds the recorded state top down, since attaching a child needs the id of its parent: first
// the t folders, then each s folder and its files. The first failed attach ends the build with its
// error; on success the result is the hash that main later opens the state by.
asio::awaitable<state::StateResult<state::Hash32>> build(std::shared_ptr<const state::StoreAccess> access, int leaves,
                                                         int files) {
  auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  std::vector<state::NodeId> tops;
  for (int t = 0; t < leaves / 100; ++t) {
    state::Node record;
    const std::string name = "t" + std::to_string(t);
    record.name_hash = state::hash_node_name(name);
    auto top = co_await state::attach_child_node(*s, *access, state::ROOT_NODE, record, name);
    if (!top) co_return std::unexpected(top.error());
    tops.push_back(*top);
  }
  // leaves must be a multiple of 100, as main makes it. The loop above creates leaves / 100 top
  // folders, so with 250 leaves tops would hold two entries and leaf 200 would index a third.
  for (int leaf = 0; leaf < leaves; ++leaf) {
    state::Node folder;
    const std::string name = "s" + std::to_string(leaf % 100);
    folder.name_hash = state::hash_node_name(name);
    auto sub = co_await state::attach_child_node(*s, *access, tops[leaf / 100], folder, name);
    if (!sub) co_return std::unexpected(sub.error());
    for (int f = 0; f < files; ++f) {
      // Version 0 is also what write_tree puts on disk, so the size and hash recorded here
      // describe the files of an unchanged tree.
      const std::string text = content_of(leaf, f, 0);
      const auto hash = storage::content_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      state::Node record;
      record.flags = state::node_flags::File;
      record.size = text.size();
      record.name_hash = state::hash_node_name(file_name(f));
      std::copy(hash.begin(), hash.end(), record.address.begin());
      // Set after the hash is copied in, so the copy cannot overwrite it. The value is f + 1 cut
      // to one byte: file 0 gets 1 and file 19 gets 20.
      record.address[32] = static_cast<std::uint8_t>(f + 1);
      auto file = co_await state::attach_child_node(*s, *access, *sub, record, file_name(f));
      if (!file) co_return std::unexpected(file.error());
    }
  }
  co_return co_await state::store_state(*s, *access);
}

void write_tree(const fs::path& root, int leaves, int files) {
  for (int leaf = 0; leaf < leaves; ++leaf) {
    const fs::path folder = root / folder_of(leaf);
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) std::ofstream(folder / file_name(f), std::ios::binary) << content_of(leaf, f, 0);
  }
}

// The same 1,000 changes on a tree: same-size rewrites, or new files.
void change_tree(const fs::path& root, int leaves, int files, bool add, int version) {
  for (int i = 0; i < 1000; ++i) {
    // 37 shares no factor with 5,000, so with the default folder count the 1,000 steps land in
    // 1,000 different folders and no file is changed twice. Step 200 goes to leaf 7400 % 5000 =
    // 2400 and file 1400 % 20 = 0. The choice depends on i alone, so a later call with another
    // version reaches the same files.
    const int leaf = (i * 37) % leaves;
    const int f = (i * 7) % files;
    // A new file carries i in its name, so two of them stay distinct even when they share a
    // folder.
    if (add)
      std::ofstream(root / folder_of(leaf) / ("new" + std::to_string(i) + ".dat"), std::ios::binary) << "new " << i;
    else
      std::ofstream(root / folder_of(leaf) / file_name(f), std::ios::binary) << content_of(leaf, f, version);
  }
}

using bench::count_lines;

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each round as it ends, also when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const auto folders_flag = bench::take_flag(argc, argv, "folders");
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  // Rounds down to a multiple of 100 and keeps at least 100: 250 gives 200, while 50 or a text
  // that is no number gives 0 and then 100.
  const int leaves = folders_flag ? std::max(100, std::atoi(folders_flag->c_str()) / 100 * 100) : 5000;
  const int files = files_flag ? std::max(1, std::atoi(files_flag->c_str())) : 20;
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 5;
  const int threads = threads_flag ? std::max(1, std::atoi(threads_flag->c_str())) : 4;
  const bool ours_only = bench::take_switch(argc, argv, "ours_only");
  const fs::path work = bench::make_work_dir("scan_bench");
  if (work.empty()) return 1;
  const fs::path ours_tree = work / "ours";
  const fs::path git_tree = work / "git";
  asio::thread_pool pool(static_cast<std::size_t>(threads));

  const auto t0 = std::chrono::steady_clock::now();
  auto opened = run(pool, store::open_local_immutable_store(store::StoreOptions{work / "store", store::kDefaultTuning, {}}));
  if (!opened) return 1;
  opened->claim.reset();
  auto access = state::local_store_access(opened->store, state::RepositoryId{1});
  auto base = run(pool, build(access, leaves, files));
  if (!base) {
    std::fprintf(stderr, "could not build the state\n");
    return 1;
  }
  write_tree(ours_tree, leaves, files);
  fs::create_directories(ours_tree / ".vossel");
  write_tree(git_tree, leaves, files);
  // The steps run in order and stop at the first failure. Automatic gc is turned off so that git
  // does not repack in the middle of a measurement, and the name and email are passed in so the
  // commit does not depend on the user's git settings. With everything committed, status has
  // nothing to print for the unchanged tree.
  if (bench::run_tool({"git", "init", "-q", git_tree.string()}) != 0 ||
      bench::run_tool({"git", "-C", git_tree.string(), "config", "gc.auto", "0"}) != 0 ||
      bench::run_tool({"git", "-C", git_tree.string(), "add", "-A"}) != 0 ||
      bench::run_tool({"git", "-C", git_tree.string(), "-c", "user.name=Bench", "-c", "user.email=bench@example.com",
                       "commit", "-q", "-m", "files"}) != 0) {
    std::fprintf(stderr, "could not set up the git side\n");
    std::error_code ec;
    fs::remove_all(work, ec);
    return 1;
  }

  // One probe serves all the scans, so the records written by one scan are there for the next. A
  // new probe per scan would make every round a cold one.
  auto probe = std::make_shared<state_data::FileProbe>();
  mutable_store::MutableStoreOptions records_options;  // in memory
  auto records = run(pool, mutable_store::open_local_mutable_store(records_options));
  if (!records) return 1;
  probe->records.store = records->store;
  probe->records.partition = state::Partition{1};
  probe->records.cache = std::make_shared<state::RecordsCache>();
  probe->records.engine_dir = ours_tree / ".vossel";
  write::StoredContentSource source;
  source.store = opened->store;
  probe->compare = state_data::stored_content_comparer(source, ours_tree);

  // One full engine call: it gives the number of changes and the number of files compared by
  // content. A failure gives -1, which matches no expected count and so ends up as a disagreement.
  auto scan_once = [&]() -> std::pair<long, std::uint64_t> {
    // The file system's clock is read once per engine call.
    probe->probe_time = std::make_shared<state_data::ProbeTimeCell>();
    // The state is opened anew from its hash on each call, so the cost of opening it is part of
    // the measured time, as git's reading of its index is on the other side.
    auto state = run(pool, state::open_state_header(*access, *base));
    if (!state) return {-1, 0};
    scan::WorkingTreeScan request;
    request.working_tree = ours_tree;
    // Working and reference side are the same recorded state, so the two do not differ by
    // themselves and the reported changes come from the files on disk.
    request.working = scan::ScanSide{*state, access, state::ROOT_NODE};
    request.reference = scan::ScanSide{*state, access, state::ROOT_NODE};
    request.mode = scan::ScanMode::DiffOnly;
    request.probe = probe;
    auto report = run(pool, scan::scan_working_tree(std::move(request)));
    if (!report) {
      std::fprintf(stderr, "scan failed: %s\n", report.error().display().c_str());
      return {-1, 0};
    }
    return {static_cast<long>(report->changes.size()), report->counters[scan::counter::ComparedByContent]};
  };
  const auto out_file = work / "status.out";
  auto git_once = [&]() -> long {
    // O_TRUNC empties the file on each call; otherwise lines of a longer earlier output could
    // remain and be counted again.
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The porcelain format prints one line per changed path, and -uall names each untracked file
    // instead of just its folder. That is what lets the line count stand for the number of
    // changes.
    const int rc = bench::run_tool({"git", "-C", git_tree.string(), "status", "--porcelain", "-uall"}, out_fd);
    ::close(out_fd);
    return rc == 0 ? count_lines(out_file) : -1;
  };
  // Warm: the records are written and the index refreshed once.
  scan_once();
  git_once();
  std::printf("set-up %.1f s (%d files in %d folders)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), leaves * files, leaves);

  bool agree = true;
  struct Case {
    const char* name;
    long expected;
  } cases[] = {{"unchanged", 0}, {"1000 modified", 1000}, {"1000 new", 1000}};
  // The cases run in this order on the same two trees: the second leaves its rewrites behind, and
  // the third has to undo them before it adds files.
  for (int c = 0; c < 3; ++c) {
    if (c == 1) {
      change_tree(ours_tree, leaves, files, false, 1);
      change_tree(git_tree, leaves, files, false, 1);
    } else if (c == 2) {
      change_tree(ours_tree, leaves, files, false, 0);  // back to the recorded content
      change_tree(git_tree, leaves, files, false, 0);
      // Both sides look at the restored files once outside the timing, so their records and index
      // are up to date again and the rounds measure the new files alone.
      scan_once();
      git_once();
      change_tree(ours_tree, leaves, files, true, 0);
      change_tree(git_tree, leaves, files, true, 0);
    }
    std::vector<double> ours_cpu, git_cpu, ratios, ours_walls, git_walls, wall_ratios;
    for (int r = 0; r < rounds; ++r) {
      // RUSAGE_SELF adds up the CPU time of all threads in this process, pool workers included, so
      // it can exceed the wall time when the scan runs in parallel.
      const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_SELF);
      const auto wall = std::chrono::steady_clock::now();
      const auto [ours_changes, read] = scan_once();
      const double ours_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
      const double ours = bench::cpu_seconds(RUSAGE_SELF).total() - before.total();
      if (ours_only) {
        std::printf("%s round %d: ours %.3f s CPU (%.3f s wall, %ld changes)\n", cases[c].name, r + 1, ours,
                    ours_wall, ours_changes);
        continue;
      }
      // RUSAGE_CHILDREN counts child processes once they have ended and been waited for, so the
      // second reading has to come after git_once has returned.
      const bench::CpuSeconds git_before = bench::cpu_seconds(RUSAGE_CHILDREN);
      const auto git_start = std::chrono::steady_clock::now();
      const long git_changes = git_once();
      const double git_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - git_start).count();
      const double git = bench::cpu_seconds(RUSAGE_CHILDREN).total() - git_before.total();
      if (ours_changes != cases[c].expected || git_changes != cases[c].expected) agree = false;
      ours_cpu.push_back(ours);
      git_cpu.push_back(git);
      // The ratio is taken within a round, where both sides ran close together. The median of
      // these ratios need not equal the ratio of the two medians.
      ratios.push_back(ours / git);
      ours_walls.push_back(ours_wall);
      git_walls.push_back(git_wall);
      wall_ratios.push_back(ours_wall / git_wall);
      std::printf("%s round %d: ours %.3f s CPU (%.3f s wall, %ld changes, %llu files read), git %.3f s CPU "
                  "(%.3f s wall, %ld lines), ratio %.3f CPU, %.3f wall\n",
                  cases[c].name, r + 1, ours, ours_wall, ours_changes, static_cast<unsigned long long>(read), git,
                  git_wall, git_changes, ours / git, ours_wall / git_wall);
    }
    std::printf("%s: median CPU ours %.3f s, git %.3f s; median wall ours %.3f s, git %.3f s; median ratio ours/git "
                "%.3f CPU, %.3f wall\n",
                cases[c].name, median(ours_cpu), median(git_cpu), median(ours_walls), median(git_walls),
                median(ratios), median(wall_ratios));
  }
  // Waits for the pool's remaining work before the folder that holds the store and the trees is
  // deleted.
  pool.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!agree) std::printf("the two sides disagreed on the changes\n");
  // 2 means the runs finished but a count was wrong; 1 is used for a failed set-up. Rounds with
  // ours_only skip the comparison and leave agree true.
  return agree ? 0 : 2;
}
