// collect_state_fragments for a revision that changes 1% of the files of its
// parent, against `git rev-list --objects <new> --not <old>` (what git walks
// to find the objects a push sends) on a repository holding the same paths
// and the same change. --files=N files (default 100,000) in N/100 folders;
// --rounds=R (default 5) alternating rounds of both sides; prints each
// round's wall and CPU seconds and the median ratios (state / git: below 1
// means the collection is faster). Both repositories are built before the
// timing, in a temporary folder removed at exit.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../engine/vossel-state/tests/tree_builder.hpp"
#include "bench_support.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/state/fragment_collection.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store/open_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vossel;
using namespace vossel::state;

constexpr RepositoryId kRepository{0x62, 0x65, 0x6e, 0x63};

// Starts the coroutine on the pool and blocks the calling thread until it ends. The future hands
// back the result, or rethrows an exception that left the coroutine. Because of the wait,
// references passed to the coroutine stay valid for its whole run.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> work) {
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

// Both sides take their content from here, so they hold the same bytes. Versions 0 and 1 of a file
// differ in one digit and have the same length.
std::string file_text(std::size_t index, int version) {
  return "file " + std::to_string(index) + " version " + std::to_string(version) + "\n";
}

// The text is copied into a shared buffer that the request owns. A failed write gives the all-zero
// address.
asio::awaitable<NodeAddress> store_file(const StoreAccess& access, const std::string& text) {
  content::FragmentStoreRequest request;
  request.length = text.size();
  request.content = std::make_shared<const io::Bytes>(text.begin(), text.end());
  request.options.target = std::make_shared<content::ImmutableStoreTarget>(access.store, kRepository);
  auto written = co_await content::store_fragment_tree(std::move(request));
  NodeAddress out{};
  if (written) std::copy(written->address.hash.begin(), written->address.hash.end(), out.begin());
  co_return out;
}

// A made-up address, since no folder content is stored. The folder number sits from byte 1 on and
// the version in byte 10, so two folders, or two versions of one folder, never share an address.
NodeAddress folder_address(std::size_t folder, int version) {
  NodeAddress a{};
  a[0] = 0xF0;
  std::memcpy(a.data() + 1, &folder, sizeof folder);
  a[10] = static_cast<std::uint8_t>(version);
  return a;
}

// The parent (version 0 of every file) and the revision (version 1 of every
// hundredth file); gives both state addresses.
asio::awaitable<std::pair<Hash32, Hash32>> build_states(const StoreAccess& access, std::size_t files) {
  // At least one folder, because the folder number is used as a divisor below: 50 files give 1
  // folder, 100,000 give 1,000.
  const std::size_t folders = std::max<std::size_t>(files / 100, 1);
  auto base = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::vector<NodeId> folder_ids, file_ids;
  // Folders come first, because each file is added under the id of its folder.
  for (std::size_t f = 0; f < folders; ++f)
    folder_ids.push_back((co_await test::add_node(*base, access, "d" + std::to_string(f), ROOT_NODE, false, 0,
                                                  folder_address(f, 0)))
                             .value());
  // Files are dealt out in turn: with 1,000 folders, file 1,234 goes to folder 234.
  for (std::size_t i = 0; i < files; ++i)
    file_ids.push_back((co_await test::add_node(*base, access, "f" + std::to_string(i) + ".txt",
                                                folder_ids[i % folders], true, 0,
                                                co_await store_file(access, file_text(i, 0))))
                           .value());
  const Hash32 base_address = (co_await store_state(*base, access)).value();

  // The revision starts from the stored parent. The node ids gathered while building the parent
  // are used again on this state, so they have to name the same nodes here.
  auto fresh = (co_await open_state_header(access, base_address)).value();
  // Replaces only the address of one node: the record is read and written back under the block
  // lock, so its other fields keep their values, and the block is marked modified before the locks
  // are given up.
  auto rewrite = [&](NodeId id, NodeAddress address) -> asio::awaitable<void> {
    auto block = (co_await get_state_node_block(*fresh, access, block_index_of(id))).value();
    std::array<BlockToLock, kMaxLockedBlocks> wanted{};
    wanted[0] = {block_index_of(id), block};
    auto locks = lock_node_blocks(wanted);
    Node n = locks.content_of(id)->image.node(slot_of(id));
    n.address = address;
    locks.content_of(id)->image.set_node(slot_of(id), n);
    locks.mark_modified(id);
    release_node_blocks(std::move(locks), *fresh);
  };
  // With 100,000 files this changes 1,000 files, but they fall in just 10 folders (0, 100, up to
  // 900), and every file of those folders changes. Each such folder is rewritten 100 times with
  // the same address.
  for (std::size_t i = 0; i < files; i += 100) {
    co_await rewrite(file_ids[i], co_await store_file(access, file_text(i, 1)));
    co_await rewrite(folder_ids[i % folders], folder_address(i % folders, 1));
  }
  fresh->mark_dirty();
  const Hash32 new_address = (co_await store_state(*fresh, access)).value();
  co_return std::pair{base_address, new_address};
}

// The same two commits in a git repository, through fast-import.
bool build_git(const fs::path& repo, std::size_t files) {
  // Has to match the folder count in build_states, or the two repositories would hold different
  // paths.
  const std::size_t folders = std::max<std::size_t>(files / 100, 1);
  if (bench::run_tool({"git", "init", "-q", repo.string()}) != 0) return false;
  const fs::path stream = repo / "import.txt";
  {
    // The inner block closes the stream, so the whole text is on disk before git reads it.
    std::ofstream out(stream, std::ios::binary);
    auto blob = [&](std::size_t mark, const std::string& text) {
      out << "blob\nmark :" << mark << "\ndata " << text.size() << "\n" << text << "\n";
    };
    for (std::size_t i = 0; i < files; ++i) blob(i + 1, file_text(i, 0));
    // Marks must be unique and start at 1. With 100,000 files, file 200 has mark 201 for version 0
    // and mark 100,201 for version 1.
    for (std::size_t i = 0; i < files; i += 100) blob(files + i + 1, file_text(i, 1));
    auto commit = [&](const char* ref, int version) {
      out << "commit " << ref << "\ncommitter b <b@b> 0 +0000\ndata 1\nc\n";
      // The second commit lists only the changed files; the others come from its parent, so the
      // old branch has to be written first.
      if (version == 1) out << "from refs/heads/old\n";
      for (std::size_t i = 0; i < files; ++i) {
        if (version == 1 && i % 100 != 0) continue;
        const std::size_t mark = version == 0 ? i + 1 : files + i + 1;
        out << "M 100644 :" << mark << " d" << (i % folders) << "/f" << i << ".txt\n";
      }
      out << "\n";
    };
    commit("refs/heads/old", 0);
    commit("refs/heads/new", 1);
  }
  const int in = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // fast-import reads its standard input, so the file takes the place of descriptor 0 while git
  // runs, and the saved copy is put back afterwards.
  const int saved = ::dup(0);
  ::dup2(in, 0);
  const int status = bench::run_tool({"git", "-C", repo.string(), "fast-import", "--quiet"});
  ::dup2(saved, 0);
  ::close(saved);
  ::close(in);
  return status == 0;
}

struct Sample {
  double wall = 0, cpu = 0;
};

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  const std::size_t files = files_flag ? std::stoull(*files_flag) : 100'000;
  const int rounds = rounds_flag ? std::stoi(*rounds_flag) : 5;
  const fs::path dir = bench::make_work_dir("state_fragments_bench");
  if (dir.empty()) return 1;

  asio::thread_pool pool(3);
  std::shared_ptr<store::ImmutableStorage> store;
  {
    store::StoreOptions options{dir / "store", store::kDefaultTuning, {}};
    auto opened = run(pool, store::open_local_immutable_store(std::move(options)));
    if (!opened) return 1;
    opened->claim.reset();
    store = opened->store;
  }
  const auto access = local_store_access(store, kRepository);
  const auto [base_address, new_address] = run(pool, build_states(*access, files));
  if (!build_git(dir / "git", files)) {
    std::fprintf(stderr, "could not build the git repository\n");
    return 1;
  }
  // The object list is thrown away, so no terminal or file output weighs on git's time.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  std::vector<double> wall_ratio, cpu_ratio;
  std::size_t collected = 0;
  std::printf("%zu files, 1%% changed\nround  state_s  state_cpu_s  git_s  git_cpu_s\n", files);
  for (int round = 0; round < rounds; ++round) {
    Sample state_side, git_side;
    {
      // Counts the CPU time of all threads of this process, so with three pool threads it can
      // exceed the wall time.
      const auto cpu0 = bench::cpu_seconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      // The values go in as parameters, which the coroutine frame keeps itself; captures would
      // live in the lambda object. Opening both state headers is part of the measured time.
      auto result = run(pool, [](const StoreAccess& a, Hash32 b, Hash32 n) -> asio::awaitable<std::size_t> {
        auto base = (co_await open_state_header(a, b)).value();
        auto fresh = (co_await open_state_header(a, n)).value();
        FragmentCollectionCounters counters;
        auto list = co_await collect_state_fragments(a, *base, *fresh, FragmentCollectionMode::KeepAll, counters);
        co_return list ? list->size() : 0;
      }(*access, base_address, new_address));
      state_side.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state_side.cpu = bench::cpu_seconds(RUSAGE_SELF).total() - cpu0.total();
      collected = result;
    }
    {
      // Covers only child processes that have ended and been waited for. The difference leaves out
      // the git runs of the setup and of earlier rounds.
      const auto cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
      const auto t0 = std::chrono::steady_clock::now();
      bench::run_tool({"git", "-C", (dir / "git").string(), "rev-list", "--objects", "new", "--not", "old"}, devnull);
      git_side.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      git_side.cpu = bench::cpu_seconds(RUSAGE_CHILDREN).total() - cpu0.total();
    }
    std::printf("%5d  %7.3f  %11.3f  %5.3f  %9.3f\n", round, state_side.wall, state_side.cpu, git_side.wall,
                git_side.cpu);
    wall_ratio.push_back(state_side.wall / git_side.wall);
    // A git run too short for the CPU clock can read as 0. Such a round is left out of the CPU
    // median but still counts for wall time.
    if (git_side.cpu > 0) cpu_ratio.push_back(state_side.cpu / git_side.cpu);
  }
  // The count is that of the last round.
  std::printf("addresses collected: %zu\nmedian ratio state/git: wall %.2f, cpu %.2f\n", collected,
              median(wall_ratio), median(cpu_ratio));
  ::close(devnull);
  // The worker threads end before the folder holding their store is removed.
  pool.join();
  std::error_code ec;
  // With the error code, a failed removal does not throw and leaves the exit status at 0.
  fs::remove_all(dir, ec);
  return 0;
}
