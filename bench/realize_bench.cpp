// Realizing a stored state of 1,024 files of 1 MiB (32 folders of 32 files,
// every file's bytes its own) into an empty folder, against `cp -r` of the
// same tree from a plain folder, or against `git checkout -f` of the same
// tree committed in a git repository whose working files were removed. The contents are written through the
// content store and the state is built with the state tree's own attach
// once, outside the timing; so is the change list (the engine's diff from
// the empty state), which realization takes from its caller. Each round
// realizes into a fresh folder and copies into another; the two sides
// alternate which goes first. Prints wall and CPU time of both sides (cp's
// from its finished child process) and the median ratio ours / cp.
// Realization returns only once every file it wrote is on the device; plain
// `cp -r` leaves its copy in the page cache. --baseline=cp_sync makes the
// copy as durable (`cp -r`, then `sync` of every copied file and folder), so
// that ratio shows what the engine costs beyond the device's own time.
// --baseline=git times `git checkout -f` (which writes in place, without a
// sync) in a working copy emptied of everything but ".git" outside the timing.
// --per_folder sets the files per folder (default 32): many files in one
// folder show what writers of the same folder cost each other.
//
//   realize_bench [--rounds N] [--files N] [--file_kib N] [--threads N]
//                 [--per_folder N] [--baseline cp|cp_sync|git]

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/store/open_store.hpp"

namespace {

using namespace vossel;
namespace fs = std::filesystem;

constexpr storage::Partition kPartition{0x62, 0x65, 0x6e, 0x63, 0x68};
constexpr state::RepositoryId kRepository{0x72, 0x65, 0x61, 0x6c};
int g_files_per_folder = 32;

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, std::move(aw), asio::use_future).get();
}

// File `index`'s bytes: the shared random block with every word mixed with
// the index, so no two files share a chunk.
void file_bytes(const std::vector<std::uint8_t>& block, int index, std::vector<std::uint8_t>& out) {
  out = block;
  const std::uint64_t key = 0x9e3779b97f4a7c15u * static_cast<std::uint64_t>(index + 1);
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, out.data() + i, 8);
    word ^= key;
    std::memcpy(out.data() + i, &word, 8);
  }
}

std::string folder_name(int index) { return "dir" + std::to_string(index / g_files_per_folder); }
std::string file_name(int index) { return "file" + std::to_string(index) + ".bin"; }

// Stores every file's content, writes the plain copy for cp, and builds the
// state; the engine's change list from the empty state to it.
asio::awaitable<std::optional<state::ChangeList>> prepare(std::shared_ptr<store::ImmutableStorage> store,
                                                          fs::path plain, int files, std::size_t size) {
  auto access = state::local_store_access(store, kRepository);
  auto target = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  const auto block = bench::make_random_input(size);
  std::vector<std::uint8_t> bytes;
  std::optional<state::NodeId> folder;
  for (int i = 0; i < files; ++i) {
    if (i % g_files_per_folder == 0) {
      fs::create_directories(plain / folder_name(i));
      state::Node record;
      record.name_hash = state::hash_node_name(folder_name(i));
      record.address[0] = static_cast<std::uint8_t>(i / g_files_per_folder + 1);
      auto id = co_await state::attach_child_node(*target, *access, state::ROOT_NODE, record, folder_name(i));
      if (!id) co_return std::nullopt;
      folder = *id;
    }
    file_bytes(block, i, bytes);
    if (!bench::write_whole_file(plain / folder_name(i) / file_name(i), bytes)) co_return std::nullopt;
    content::FragmentStoreRequest request;
    request.content = std::make_shared<const io::Bytes>(bytes.begin(), bytes.end());
    request.length = bytes.size();
    request.options.target = std::make_shared<content::ImmutableStoreTarget>(store, kPartition);
    auto stored = co_await content::store_fragment_tree(std::move(request));
    if (!stored) {
      std::fprintf(stderr, "storing content: %s\n", stored.error().display().c_str());
      co_return std::nullopt;
    }
    state::Node record;
    record.flags = state::node_flags::File;
    record.size = bytes.size();
    record.name_hash = state::hash_node_name(file_name(i));
    std::memcpy(record.address.data(), stored->address.hash.data(), 32);
    std::memcpy(record.address.data() + 32, stored->address.tail.data(), 16);
    auto id = co_await state::attach_child_node(*target, *access, *folder, record, file_name(i));
    if (!id) co_return std::nullopt;
  }
  if (!co_await store->flush_store(1, 0)) co_return std::nullopt;
  diff::StateDiffRequest request;
  request.from = {access, std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false)};
  request.to = {access, target};
  auto stream = co_await diff::start_state_diff(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes) co_return std::nullopt;
  state::sort_change_records(*changes);
  co_return std::move(*changes);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::take_rounds(argc, argv);
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto kib_flag = bench::take_flag(argc, argv, "file_kib");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  const int files = files_flag ? std::atoi(files_flag->c_str()) : 1024;
  const std::size_t size = (kib_flag ? std::strtoull(kib_flag->c_str(), nullptr, 10) : 1024) * 1024;
  const int threads = threads_flag ? std::atoi(threads_flag->c_str()) : 4;
  const auto per_folder_flag = bench::take_flag(argc, argv, "per_folder");
  if (per_folder_flag) g_files_per_folder = std::max(1, std::atoi(per_folder_flag->c_str()));
  const std::string baseline_name = bench::take_flag(argc, argv, "baseline").value_or("cp");
  const bool cp_sync = baseline_name == "cp_sync";
  const bool git = baseline_name == "git";

  const fs::path work = bench::make_work_dir("realize_bench");
  if (work.empty()) return 1;
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  std::shared_ptr<store::ImmutableStorage> store;
  {
    store::StoreOptions options{work / "store", store::kDefaultTuning, {}};
    auto opened = run(pool, store::open_local_immutable_store(std::move(options)));
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
      return 1;
    }
    store = opened->store;
  }
  // Held for the whole run as the repository's open holds it for a call:
  // without it every read of a file took the lock file and gave it up again.
  auto held = run(pool, store->hold_lock());
  if (!held) {
    std::fprintf(stderr, "store lock: %s\n", held.error().display().c_str());
    return 1;
  }
  auto changes = run(pool, prepare(store, work / "plain", files, size));
  if (!changes) {
    std::fprintf(stderr, "preparing the state failed\n");
    return 1;
  }
  auto list = std::make_shared<const state::ChangeList>(std::move(*changes));
  std::printf("%d files of %zu KiB, %d per folder, %zu changes, %d engine threads\n", files, size / 1024,
              g_files_per_folder, list->size(), threads);
  const fs::path git_tree = work / "git";
  if (git) {
    // The repository is made once from the plain tree; each round removes its
    // working files (outside the timing) and checks them out again.
    const std::string g = git_tree.string();
    auto git_cmd = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", g, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"});
      return args;
    };
    if (bench::run_tool({"cp", "-r", (work / "plain").string(), g}) != 0 || bench::run_tool(git_cmd({"init", "-q"})) != 0 ||
        bench::run_tool(git_cmd({"config", "gc.auto", "0"})) != 0 || bench::run_tool(git_cmd({"add", "-A"})) != 0 ||
        bench::run_tool(git_cmd({"commit", "-q", "-m", "tree"})) != 0) {
      std::fprintf(stderr, "making the git repository failed\n");
      return 1;
    }
  }
  bench::print_machine_load("before");

  const fs::path ours = work / "realized";
  const fs::path theirs = work / "copied";
  auto engine = [&] {
    fs::remove_all(ours);
    fs::create_directory(ours);
    if (git) ::sync();  // as before git's side: neither pays for the other's write-back
    realize::ChangesRealization realization;
    realization.operation = working_copy::FilesystemOperation::native(ours.string());
    realization.store.store = store;
    realization.store.partition = kPartition;
    realization.store.settings.use_peer = false;
    realization.progress = std::make_shared<state::RealizeProgress>();
    return bench::time_in_process([&] {
      auto result = run(pool, realize::realize_changes_to_disk(realization, list));
      if (!result) std::fprintf(stderr, "realize: %s\n", result.error().display().c_str());
      // The operation's finish syncs the folders the files went into.
      auto finished = run(pool, working_copy::finish_filesystem_operation(realization.operation));
      return result.has_value() && finished.has_value() &&
             realization.progress->files_realized.load() == static_cast<std::uint64_t>(files);
    });
  };
  auto git_checkout = [&] {
    for (const auto& entry : fs::directory_iterator(git_tree))
      if (entry.path().filename() != ".git") fs::remove_all(entry.path());
    ::sync();
    bench::Run r;
    const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    r.ok = bench::run_tool({"git", "-C", git_tree.string(), "checkout", "-q", "-f"}) == 0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::CpuSeconds after = bench::cpu_seconds(RUSAGE_CHILDREN);
    r.user = after.user - before.user;
    r.system = after.system - before.system;
    r.ok = r.ok && fs::exists(git_tree / folder_name(files - 1) / file_name(files - 1));
    return r;
  };
  auto baseline = [&] {
    if (git) return git_checkout();
    fs::remove_all(theirs);
    bench::Run r;
    const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    r.ok = bench::run_tool({"cp", "-r", (work / "plain").string(), theirs.string()}) == 0;
    if (r.ok && cp_sync) {
      std::vector<std::string> sync_args{"sync"};
      for (const auto& entry : fs::recursive_directory_iterator(theirs)) sync_args.push_back(entry.path().string());
      sync_args.push_back(theirs.string());
      r.ok = bench::run_tool(std::move(sync_args)) == 0;
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::CpuSeconds after = bench::cpu_seconds(RUSAGE_CHILDREN);
    r.user = after.user - before.user;
    r.system = after.system - before.system;
    return r;
  };
  const auto pairs = bench::alternate(rounds, engine, baseline);
  bench::report_pairs(std::to_string(files) + "x" + std::to_string(size / 1024) + "K",
                      git ? "realize/git checkout" : cp_sync ? "realize/cp+sync" : "realize/cp", pairs, false);
  bench::print_machine_load("after");

  held->reset();
  store.reset();
  pool.join();
  fs::remove_all(work);
  return 0;
}
