// The diff of two revision states of 1,000,000 files (100 folders of 100
// folders of 100 files) that differ in 10,000 files, one in every leaf
// folder, against `git diff-tree -r` of two git trees holding the same paths
// and the same changes (trees made with `git mktree --missing`: diff-tree
// reads trees only, never blobs). Both states are built once in memory with
// the state tree's own attach; folder addresses change exactly where their
// content does, as in stored revisions. Rounds alternate the two sides and
// print the CPU time of each (git's start-up included) and the median
// ratio ours / git. Both sides must report exactly the changed files.
//   --files=N   files per leaf folder (default 100; 100 x 100 leaf folders)
//   --rounds=N  rounds (default 5)
//   --threads=N engine worker threads (default 4)
//   --ours_only skip git (for profiling our side)
//   --git_dir=D keep the git side in D and reuse it on the next run (its
//               trees take minutes to make)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/store/open_store.hpp"

namespace {

using namespace vossel;
using state::NodeAddress;

constexpr int kTop = 100;
constexpr int kSub = 100;

// Picks one file in each leaf folder for any files of at least 1. Folder 3/7 is leaf 307, so with
// 100 files its file 7 changes. Both build and make_git_trees ask this function, which keeps the
// two sides on the same changes.
bool changed(int top, int sub, int file, int files) { return file == (top * kSub + sub) % files; }

// The 64-bit finalizer of MurmurHash3. Each step can be undone (a shift-xor or a product with an
// odd number, modulo 2^64), so different inputs always give different outputs. Zero maps to zero.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Derives an address from a tag a and a kind b (1 for top folders, 2 for subfolders, 3 for files).
// Within one kind different tags never share a word: a = 5 uses the inputs 20 to 23 and a = 6 uses
// 24 to 27, each shifted by the same mix(b). The bytes past the first 32 stay zero.
NodeAddress address_of(std::uint64_t a, std::uint64_t b) {
  NodeAddress out{};
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t v = mix(a * 4 + static_cast<std::uint64_t>(i) + mix(b));
    std::memcpy(out.data() + i * 8, &v, 8);
  }
  return out;
}

// 16 + 16 + 8 hex digits make the 40 of a SHA-1 object id, and the 41st byte holds the terminator.
// The same tag gives the same id, so equal files look equal to git, although no blob stands behind
// the id.
std::string fake_oid(std::uint64_t a, std::uint64_t b) {
  char hex[41];
  const std::uint64_t x = mix(a + mix(b)), y = mix(x), z = mix(y);
  std::snprintf(hex, sizeof hex, "%016llx%016llx%08llx", static_cast<unsigned long long>(x),
                static_cast<unsigned long long>(y), static_cast<unsigned long long>(z >> 32));
  return hex;
}

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, std::move(aw), asio::use_future).get();
}

// One side: `version` 1 holds the changed contents.
asio::awaitable<state::StateResult<state::SharedState>> build(std::shared_ptr<const state::StoreAccess> access,
                                                              int files, int version) {
  auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  // Captures the state and the access by reference and takes the name by reference too. That holds
  // because each call is awaited at once, while the temporary name and this frame are still alive;
  // a stored, later awaited call would read a dead string.
  auto attach = [&](state::NodeId parent, const std::string& name, bool file,
                    NodeAddress address) -> asio::awaitable<state::StateResult<state::NodeId>> {
    state::Node record;
    record.flags = file ? state::node_flags::File : 0;
    record.name_hash = state::hash_node_name(name);
    record.address = address;
    co_return co_await state::attach_child_node(*s, *access, parent, record, name);
  };
  for (int t = 0; t < kTop; ++t) {
    // The version is part of each folder tag, because every folder has a changed file below it.
    // Top folder 3 gets 3000 in the old state and 3001 in the new one, so the diff has to descend
    // into it.
    const std::uint64_t top_tag = static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(version);
    auto top = co_await attach(state::ROOT_NODE, "t" + std::to_string(t), false, address_of(top_tag, 1));
    if (!top) co_return std::unexpected(top.error());
    for (int u = 0; u < kSub; ++u) {
      const std::uint64_t sub_tag = (static_cast<std::uint64_t>(t) * kSub + u) * 10 + version;
      auto sub = co_await attach(*top, "s" + std::to_string(u), false, address_of(sub_tag, 2));
      if (!sub) co_return std::unexpected(sub.error());
      for (int f = 0; f < files; ++f) {
        const int v = changed(t, u, f, files) ? version : 0;
        // Doubling leaves the lowest bit for the version. File 7 of folder 3/7 has tag 61414 in
        // the old state and 61415 in the new one; an unchanged file has the same even tag in both.
        // make_git_trees uses the same formula.
        const std::uint64_t tag = ((static_cast<std::uint64_t>(t) * kSub + u) * files + f) * 2 + v;
        auto file = co_await attach(*sub, "f" + std::to_string(f) + ".dat", true, address_of(tag, 3));
        if (!file) co_return std::unexpected(file.error());
      }
    }
  }
  co_return s;
}

// Drains the stream and counts modified entries that were kept in place. The end of the stream
// alone does not prove success, so the task is joined afterwards and its failure gives -1.
asio::awaitable<long> count_changes(diff::StateDiffRequest request) {
  auto stream = co_await diff::start_state_diff(std::move(request));
  long n = 0;
  for (;;) {
    auto item = co_await state::recv_state_diff_item(stream);
    if (!item) break;
    // An item of another kind pushes the count so far below zero that the 10,000 expected items
    // cannot bring it back, so the round is sure to fail the comparison.
    if (item->action == state::change_action::Keep && (item->flags & state::change_flags::Modify)) ++n;
    else n = -1'000'000'000;
  }
  auto outcome = co_await state::join_state_diff_task(stream.task);
  co_return outcome ? n : -1;
}

// Runs git with `input` on its standard input; its output lines, or none
// when it failed.
std::optional<std::vector<std::string>> git_lines(const std::filesystem::path& work, std::vector<std::string> args,
                                                  const std::string& input) {
  // The file names are fixed, so calls must follow one another. Each call reads its output into
  // memory before it returns, and the next may then overwrite both files. Using files also means
  // git cannot stall on a full output pipe while its input is still being written.
  const auto in = work / "git.in";
  const auto out = work / "git.out";
  if (!bench::write_whole_file(in, {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}))
    return std::nullopt;
  const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The pointers lead into the strings of args, which therefore must stay unchanged until the
  // spawn. The list needs the closing null pointer to mark its end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made in the child do not inherit close-on-exec, so standard input and output
  // survive the exec while the two original descriptors are closed by it.
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_fd);
  ::close(out_fd);
  // posix_spawnp returns the error number itself, and pid is valid only when that is 0, so this
  // check must come before the wait.
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A git ended by a signal counts as failed too. WEXITSTATUS has a meaning only after WIFEXITED
  // has said yes, hence the order.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream lines(out);
  std::vector<std::string> result;
  for (std::string line; std::getline(lines, line);) result.push_back(line);
  // A run that prints nothing gives an empty list, which still counts as success; only nullopt
  // means failure. The prune-packed call in make_git_trees relies on this.
  return result;
}

// The two root trees, made with `git mktree --batch --missing` and then
// packed, as a repository keeps its history.
bool make_git_trees(const std::string& repo, const std::filesystem::path& work, int files, std::string roots[2]) {
  std::string all_trees;
  for (int version = 0; version < 2; ++version) {
    // mktree prints one id per tree in the order of its input, so a position in the result
    // identifies the folder. A failure comes back as an empty list, which the callers catch by
    // checking the size. The ids are also gathered in all_trees for packing.
    auto batch = [&](const std::string& input) -> std::vector<std::string> {
      auto oids = git_lines(work, {"git", "-C", repo, "mktree", "--batch", "--missing"}, input);
      if (!oids) return {};
      for (const auto& oid : *oids) all_trees += oid + "\n";
      return *oids;
    };
    // The trees are made from the bottom up, as a git tree names its children by their ids. All
    // leaf folders go through a single git process, with a blank line closing each tree.
    std::string leaves;
    for (int t = 0; t < kTop; ++t)
      for (int u = 0; u < kSub; ++u) {
        for (int f = 0; f < files; ++f) {
          const int v = changed(t, u, f, files) ? version : 0;
          const std::uint64_t tag = ((static_cast<std::uint64_t>(t) * kSub + u) * files + f) * 2 + v;
          leaves += "100644 blob " + fake_oid(tag, 3) + "\tf" + std::to_string(f) + ".dat\n";
        }
        leaves += "\n";
      }
    const auto leaf_oids = batch(leaves);
    if (leaf_oids.size() != static_cast<std::size_t>(kTop * kSub)) return false;
    std::string tops;
    for (int t = 0; t < kTop; ++t) {
      // Leaf ids were written folder by folder, so t * kSub + u finds the right one: folder 3/7 is
      // entry 307.
      for (int u = 0; u < kSub; ++u) tops += "040000 tree " + leaf_oids[t * kSub + u] + "\ts" + std::to_string(u) + "\n";
      tops += "\n";
    }
    const auto top_oids = batch(tops);
    if (top_oids.size() != static_cast<std::size_t>(kTop)) return false;
    std::string root;
    for (int t = 0; t < kTop; ++t) root += "040000 tree " + top_oids[t] + "\tt" + std::to_string(t) + "\n";
    const auto root_oid = batch(root + "\n");
    if (root_oid.size() != 1) return false;
    roots[version] = root_oid[0];
  }
  // prune-packed deletes the loose objects that a pack also holds, so it runs only after packing
  // has succeeded. Both versions share one pack.
  return git_lines(work, {"git", "-C", repo, "pack-objects", "-q", repo + "/.git/objects/pack/pack"}, all_trees) &&
         git_lines(work, {"git", "-C", repo, "prune-packed"}, "");
}

using bench::count_lines;

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  // At least 1, since changed takes a remainder by this number and zero would be a division by
  // zero.
  const int files = files_flag ? std::max(1, std::atoi(files_flag->c_str())) : 100;
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 5;
  const int threads = threads_flag ? std::max(1, std::atoi(threads_flag->c_str())) : 4;
  const bool ours_only = bench::take_switch(argc, argv, "ours_only");
  const auto git_dir = bench::take_flag(argc, argv, "git_dir");

  const std::filesystem::path work = bench::make_work_dir("state_diff_bench");
  if (work.empty()) return 1;
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  auto opened = run(pool, store::open_local_immutable_store(store::StoreOptions{work / "store", store::kDefaultTuning, {}}));
  if (!opened) {
    std::fprintf(stderr, "could not open the store\n");
    return 1;
  }
  opened->claim.reset();
  auto access = state::local_store_access(opened->store, state::RepositoryId{1});
  const auto t0 = std::chrono::steady_clock::now();
  auto old_state = run(pool, build(access, files, 0));
  auto new_state = run(pool, build(access, files, 1));
  if (!old_state || !new_state) {
    std::fprintf(stderr, "could not build the states\n");
    return 1;
  }
  std::printf("states built in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // The file count is part of the kept folder's name, so a run with another --files value does not
  // pick up trees of the wrong shape.
  const std::string repo =
      git_dir ? (std::filesystem::path(*git_dir) / ("repo-" + std::to_string(files))).string() : (work / "repo").string();
  const auto roots_file = std::filesystem::path(repo) / "bench-roots";
  std::string roots[2];
  if (!ours_only) {
    std::ifstream kept(roots_file);
    // Trees are reused only if both root ids can be read. The roots file is written last, after
    // all trees exist, so a set-up that broke off halfway lacks it and is made again from an empty
    // folder.
    if (!(git_dir && kept >> roots[0] >> roots[1])) {
      std::filesystem::remove_all(repo);
      std::filesystem::create_directories(repo);
      if (bench::run_tool({"git", "init", "-q", repo}) != 0 || !make_git_trees(repo, work, files, roots)) {
        std::fprintf(stderr, "could not set up the git side\n");
        std::filesystem::remove_all(work);
        return 1;
      }
      std::ofstream(roots_file) << roots[0] << "\n" << roots[1] << "\n";
    }
  }
  std::printf("set-up %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // One change per leaf folder makes 100 * 100 = 10,000, whatever the number of files per folder.
  const long expected = static_cast<long>(kTop) * kSub;
  const auto out_file = work / "diff.out";
  std::vector<double> ours_cpu, git_cpu, ratios;
  bool agree = true;
  for (int r = 0; r < rounds; ++r) {
    // Made anew in each round because count_changes takes it by move. The two states themselves
    // are shared and stay as they were built.
    diff::StateDiffRequest request;
    request.from = {access, *old_state};
    request.to = {access, *new_state};
    const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_SELF);
    const auto wall = std::chrono::steady_clock::now();
    const long ours_changes = run(pool, count_changes(std::move(request)));
    const double ours_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const double ours = bench::cpu_seconds(RUSAGE_SELF).total() - before.total();

    if (ours_only) {
      std::printf("round %d: ours %.3f s CPU (%.3f s wall, %ld changes)\n", r + 1, ours, ours_wall, ours_changes);
      continue;
    }
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bench::CpuSeconds git_before = bench::cpu_seconds(RUSAGE_CHILDREN);
    // Without -r git would list just the 100 changed top folders; with it the output has one line
    // per changed file, which is what count_lines relies on.
    const int rc = bench::run_tool({"git", "-C", repo, "diff-tree", "-r", roots[0], roots[1]}, out_fd);
    const double git = bench::cpu_seconds(RUSAGE_CHILDREN).total() - git_before.total();
    ::close(out_fd);
    const long git_changes = count_lines(out_file);
    // A failed git run, or a wrong count on either side, in a single round is enough to turn the
    // exit code into 2. The timings are still recorded and printed.
    if (rc != 0 || ours_changes != expected || git_changes != expected) agree = false;
    ours_cpu.push_back(ours);
    git_cpu.push_back(git);
    ratios.push_back(ours / git);
    std::printf("round %d: ours %.3f s CPU (%.3f s wall, %ld changes), git %.3f s CPU (%ld changes), ratio %.3f\n",
                r + 1, ours, ours_wall, ours_changes, git, git_changes, ours / git);
  }
  std::filesystem::remove_all(work);
  if (!git_dir) std::filesystem::remove_all(repo);
  std::printf("%d files, %ld changed: median CPU ours %.3f s, git %.3f s; median ratio ours/git %.3f\n",
              kTop * kSub * files, expected, median(ours_cpu), median(git_cpu), median(ratios));
  pool.join();
  return agree ? 0 : 2;
}
