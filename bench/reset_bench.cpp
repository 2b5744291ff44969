// Resetting 10,000 modified files of a working copy to the current revision
// with the public call `vossel::file::reset`, against `git checkout -- .` on
// a git repository holding the same files (100 folders of 100 files). Before
// every round, outside the timing, each file of both trees gets one byte
// changed (its size stays, so both sides must look at the content). Rounds
// alternate which side goes first and print wall and CPU time of each (git's
// start-up included); the closing line gives the median ratio ours / git.
//   --folders=N  folders (default 100)
//   --files=N    files per folder (default 100)
//   --kib=N      file size in KiB (default 4)
//   --rounds=N   rounds (default 5)
//   --threads=N  engine worker threads (default 4)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/file_calls/reset_call.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/reset/reset_context.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

// Runs a coroutine on the pool with the given execution context and blocks the caller until it
// ends; get() rethrows an exception that escaped it. Call it from outside the pool: on a pool
// thread it would wait while occupying a thread the coroutine may need.
template <class T>
T run_in_call(asio::thread_pool& pool, std::shared_ptr<storage::ExecutionContext> context, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, storage::carry_detail::run_with_context<T>(std::move(context), std::move(aw)),
                        asio::use_future)
      .get();
}

// Folder 3 and file 7 give d3/f7.dat. commit_tree and modify_all both build their paths from these
// two functions, and the node names in the state use them too.
std::string folder_name(int folder) { return "d" + std::to_string(folder); }
std::string file_name(int file) { return "f" + std::to_string(file) + ".dat"; }

// File bytes: the random block with the file's number written into it.
std::vector<std::uint8_t> file_bytes(const std::vector<std::uint8_t>& block, int index) {
  // The number overwrites the first sizeof(int) bytes, so the block must be at least that long;
  // main's smallest size is 1024 bytes. Different numbers give different contents, though the rest
  // of the block is the same in each file.
  std::vector<std::uint8_t> out = block;
  std::memcpy(out.data(), &index, sizeof index);
  return out;
}

// Stores every file's content in the repository, records the tree as its
// current revision and writes the same files into both working trees.
asio::awaitable<bool> commit_tree(fs::path ours, fs::path git, int folders, int files, std::size_t size) {
  // The write token comes first because opening the repository takes it. It stays a local of the
  // coroutine until the end, past the storing of the anchor.
  auto token = co_await repository::acquire_repository_write_token(ours);
  auto opened = co_await repository::open_repository_for_call(token, ours);
  if (!opened) co_return false;
  auto repo = *opened;
  state::StateHeader header;
  header.revision_number = 1;
  auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
  const auto block = bench::make_random_input(size);
  for (int d = 0; d < folders; ++d) {
    state::Node folder;
    folder.name_hash = state::hash_node_name(folder_name(d));
    // A folder is attached before its files, because the id returned here is the parent they are
    // attached to.
    auto folder_id = co_await state::attach_child_node(*st, *repo->access, state::ROOT_NODE, folder, folder_name(d));
    if (!folder_id) co_return false;
    fs::create_directories(ours / folder_name(d));
    fs::create_directories(git / folder_name(d));
    for (int f = 0; f < files; ++f) {
      // Numbers run through the whole tree: with 100 files per folder, file 5 of folder 2 is
      // number 205, so no two files share one.
      const auto bytes = file_bytes(block, d * files + f);
      content::FragmentStoreRequest request;
      request.length = bytes.size();
      request.content = std::make_shared<const io::Bytes>(bytes.begin(), bytes.end());
      // The content goes into the repository's own immutable store, with the repository's id as
      // partition.
      request.options.target =
          std::make_shared<content::ImmutableStoreTarget>(repo->record->stores.immutable, repo->ids.repository);
      auto stored = co_await content::store_fragment_tree(std::move(request));
      if (!stored) co_return false;
      state::Node record;
      // The flag marks a file; the folder nodes above are attached with their default flags.
      record.flags = state::node_flags::File;
      record.size = bytes.size();
      record.name_hash = state::hash_node_name(file_name(f));
      // The node's address is the 32 bytes of the content hash followed by the 16 bytes of the
      // tail, 48 bytes filled in that order.
      std::memcpy(record.address.data(), stored->address.hash.data(), 32);
      std::memcpy(record.address.data() + 32, stored->address.tail.data(), 16);
      auto id = co_await state::attach_child_node(*st, *repo->access, *folder_id, record, file_name(f));
      if (!id) co_return false;
      // Both trees get the same bytes under the same relative path, so the two sides have equal
      // work in each round.
      if (!bench::write_whole_file(ours / folder_name(d) / file_name(f), bytes) ||
          !bench::write_whole_file(git / folder_name(d) / file_name(f), bytes))
        co_return false;
    }
  }
  // The state is stored once all nodes are attached, and what this returns is what the anchor
  // below records as the current revision.
  auto stored = co_await state::store_state(*st, *repo->access);
  if (!stored) co_return false;
  auto anchored = co_await repository::store_current_anchor(*repo, *stored);
  // This moves `repo` away, so it has to follow the last use of it in storing the anchor.
  auto scope = co_await repository::enter_repository_call_scope(std::move(repo));
  co_return anchored.has_value() && scope.has_value();
}

// Flips the second byte of every file of `root`.
void modify_all(const fs::path& root, int folders, int files) {
  // XOR with 0xFF inverts all bits, so the byte is sure to change. Doing it twice gives the old
  // byte back, so each round relies on the one before having restored the files. For file 205 on a
  // little-endian machine the second byte goes from 0x00 to 0xFF, and the reset makes it 0x00
  // again.
  for (int d = 0; d < folders; ++d)
    for (int f = 0; f < files; ++f) {
      std::FILE* file = std::fopen((root / folder_name(d) / file_name(f)).c_str(), "r+b");
      if (file == nullptr) continue;
      std::fseek(file, 1, SEEK_SET);
      const int c = std::fgetc(file);
      // Needed twice over: fgetc moved the position on to byte 2, and C requires a positioning
      // call between reading and writing on the same stream.
      std::fseek(file, 1, SEEK_SET);
      std::fputc(c ^ 0xFF, file);
      std::fclose(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each line appear as it is printed, even when the output goes to a pipe or
  // a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto folders_flag = bench::take_flag(argc, argv, "folders");
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto kib_flag = bench::take_flag(argc, argv, "kib");
  const auto threads_flag = bench::take_flag(argc, argv, "threads");
  const int rounds = bench::take_rounds(argc, argv);
  // atoi gives 0 for text that is not a number, and max turns that, zero and negative values into
  // 1.
  const int folders = folders_flag ? std::max(1, std::atoi(folders_flag->c_str())) : 100;
  const int files = files_flag ? std::max(1, std::atoi(files_flag->c_str())) : 100;
  // The size_t factor makes the product a size_t: the default 4 becomes 4096 bytes.
  const std::size_t size = (kib_flag ? std::max(1, std::atoi(kib_flag->c_str())) : 4) * std::size_t{1024};
  const int threads = threads_flag ? std::max(1, std::atoi(threads_flag->c_str())) : 4;
  const fs::path work = bench::make_work_dir("reset_bench");
  if (work.empty()) return 1;
  const fs::path ours_tree = work / "ours";
  const fs::path git_tree = work / "git";
  fs::create_directories(git_tree);
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  // One context serves all engine calls. Its sender belongs to the channel below, which is how the
  // reset's events reach the receiver read in each round.
  auto context = std::make_shared<storage::ExecutionContext>();
  auto channel = storage::make_event_channel();
  context->event_sender = channel.handle();

  // The chain runs in order and stops at the first failure. The repository must exist before
  // commit_tree opens it, and commit_tree must have written git's files before they are added.
  // Turning gc.auto off keeps git from starting a clean-up of its own during a round, and naming
  // the user on the command line makes the commit independent of the machine's git settings.
  if (!run_in_call(pool, context, repository::create_repository_instance(ours_tree, {{0x52}, {0x53}})) ||
      !run_in_call(pool, context, commit_tree(ours_tree, git_tree, folders, files, size)) ||
      bench::run_tool({"git", "init", "-q", git_tree.string()}) != 0 ||
      bench::run_tool({"git", "-C", git_tree.string(), "config", "gc.auto", "0"}) != 0 ||
      bench::run_tool({"git", "-C", git_tree.string(), "add", "-A"}) != 0 ||
      bench::run_tool({"git", "-C", git_tree.string(), "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q",
                       "-m", "tree"}) != 0) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  std::printf("%d files of %zu KiB, %d engine threads\n", folders * files, size / 1024, threads);
  bench::print_machine_load("before");

  // Overwritten by each finished reset, so after the rounds it holds the count reported last.
  std::uint64_t files_reset = 0;
  // The files are modified before the timed part starts; the inner lambda is what gets measured.
  auto ours = [&] {
    modify_all(ours_tree, folders, files);
    return bench::time_in_process([&] {
      file::VosselFileResetArgs args;
      args.paths = {ours_tree.string()};
      auto record = run_in_call(pool, context, file::reset(ours_tree, std::move(args)));
      // The message is printed by pointer and length, so it needs no terminating null. It has to
      // be printed before the record is freed, which happens on success as well.
      const bool ok = record.code == 0;
      if (!ok) std::fprintf(stderr, "reset failed: %.*s\n", static_cast<int>(record.message.len), record.message.ptr);
      error_set::free_error_record(record);
      // Empties the channel after each reset, so no events are left over for the next round. The
      // payload is read as ResetCounts only when the event kind is the finished one.
      while (auto m = channel.receiver.try_receive())
        if (m->event.kind == reset::kResetFinishedEvent) files_reset = m->event.payload_as<reset::ResetCounts>()->files_reset;
      return ok;
    });
  };
  // git runs as a child process, so its CPU time is the growth of the children's total around the
  // call. The total also holds the set-up commands and earlier rounds, hence the reading before.
  auto git = [&] {
    modify_all(git_tree, folders, files);
    bench::Run r;
    const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    // With a path after `--`, checkout restores the files from the index and leaves the branch
    // alone.
    r.ok = bench::run_tool({"git", "-C", git_tree.string(), "checkout", "--", "."}) == 0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::CpuSeconds after = bench::cpu_seconds(RUSAGE_CHILDREN);
    r.user = after.user - before.user;
    r.system = after.system - before.system;
    return r;
  };
  const auto pairs = bench::alternate(rounds, ours, git);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    std::printf("round %zu: ours %.3f s CPU (%.3f s wall), git %.3f s CPU (%.3f s wall)\n", i + 1,
                pairs[i].engine.cpu(), pairs[i].engine.wall, pairs[i].baseline.cpu(), pairs[i].baseline.wall);
  std::printf("files reset in the last round: %llu of %d\n", static_cast<unsigned long long>(files_reset),
              folders * files);
  bench::report_pairs("modified", "reset", pairs, false);
  bench::print_machine_load("after");
  // Waits for the pool's remaining work before the folder it may still use is removed.
  pool.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  // The exit code is 0 if the last reported count covers the whole tree, 10,000 by default, and 2
  // if not; a failed set-up gives 1. The cast comes first so that the product is computed in 64
  // bits.
  return files_reset == static_cast<std::uint64_t>(folders) * files ? 0 : 2;
}
