// Syncing a link pin change: a repository whose link "lib" pins a linked
// repository of --files files (default 10,000, 1,000 per folder) moves to a
// revision that pins the linked repository's next revision, in which
// --changed files (default 1,000) differ. The baseline is a plain sync of
// the same change in an unlinked repository holding the same files below
// "lib" itself. Both are real instances on disk with their working copies
// realized at the first revision (the files written outside the timing);
// each round syncs both forward to the second revision and back, each
// direction timed on its own. Rounds alternate which side goes first; the
// closing lines give the median ratio linked / unlinked with CPU time.
//
//   link_sync_bench [--rounds N] [--files N] [--changed N]

#include <cstdio>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "call_context.hpp"
#include "realize_test_trees.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/sync/sync.hpp"

namespace {

using namespace vossel;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using realize::test::Tree;
using realize::test::TreeEntry;

// Serves as the branch in every commit's metadata, in the anchor and in the branch records, and is
// what the metadata service answers, so all of them must go on using this one id.
constexpr branch::BranchId kMain{0x4d, 0x41, 0x49, 0x4e};
// Stands for the linked repository in two places that must agree: the builder in linked_state
// stores the files under it, and commit writes it into the link node's address.
constexpr state::RepositoryId kLinked{0x4c, 0x4e, 0x4b};

// Turns flat paths into a tree that also has an entry for each folder on the way. For "d0/f12.txt"
// the first pass adds folder "d0" and moves start to 3, the second finds no further slash and adds
// file "d0/f12.txt" with its content. Folders shared by several files are just assigned the same
// entry again. Paths must be relative and free of doubled slashes, since an empty component would
// become an entry too.
Tree tree_of(const Files& files) {
  Tree t;
  for (const auto& [path, content] : files) {
    std::string key;
    for (std::size_t start = 0;;) {
      const auto slash = path.find('/', start);
      const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      key = key.empty() ? name : key + "/" + name;
      if (slash == std::string::npos) {
        t[key] = TreeEntry{name, false, content, false, false};
        break;
      }
      t[key] = TreeEntry{name, true, {}, false, false};
      start = slash + 1;
    }
  }
  return t;
}

// Integer division puts 1,000 consecutive files in a folder: 999 gives "d0/f999.txt" and 1000
// gives "d1/f1000.txt".
std::string path_of(int i) { return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt"; }
// About 1 KiB of text, its own per file and version.
std::string text_of(int i, int version) {
  // Versions 0 and 1 give texts of equal length for the same file, so a changed file differs in
  // content but not in size.
  std::string out;
  for (int line = 0; line < 24; ++line)
    out += "line " + std::to_string(line) + " of file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
  return out;
}

Files below(const std::string& folder, const Files& files) {
  Files out;
  for (const auto& [path, content] : files) out[folder + "/" + path] = content;
  return out;
}

// Existing files are truncated and missing parent folders created. A failed stream returns false,
// whereas a failure to create a folder throws.
bool write_files(const fs::path& root, const Files& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream out(root / path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return true;
}

// One repository on disk with what is needed to commit to it and sync it. The caller sets work and
// ids, then open() fills repo, states and services; the other methods dereference repo and so need
// a successful open() first.
struct Instance {
  fs::path work;
  repository::InstanceIds ids;
  state::test::CallContext call;
  repository::SharedRepository repo;
  std::unique_ptr<realize::test::StateBuilder> states;
  sync::SyncServices services;

  bool open() {
    if (!call.run(repository::create_repository_instance(work, ids))) return false;
    // The lambda's captures live in the closure, not in the coroutine frame. Calling it inside the
    // argument of call.run keeps that temporary alive until the run has finished; storing the
    // awaitable for later would leave `this` dangling.
    repo = call.run([this]() -> asio::awaitable<repository::SharedRepository> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      if (!opened) co_return nullptr;
      co_return *opened;
    }());
    if (!repo) return false;
    states = std::make_unique<realize::test::StateBuilder>(repo->record->stores.immutable, ids.repository,
                                                           ids.repository);
    // A fixed answer, whichever repository is asked about, so no lookup of branch metadata enters
    // the timings.
    services.repository_metadata =
        [](const repository::Repository&) -> asio::awaitable<sync::SyncResult<sync::RepositoryMetadata>> {
      co_return sync::RepositoryMetadata{kMain, "main"};
    };
    return true;
  }

  // A revision of `files` on main after `parent`; with a pin, a link "lib"
  // to the linked repository's state `pin` at its root.
  state::Hash32 commit(const Files& files, const state::Hash32& parent, std::uint64_t number,
                       const std::optional<state::Hash32>& pin) {
    // A default hash is the failure value here and in linked_state; main tests for it before any
    // timing starts.
    return call.run([&]() -> asio::awaitable<state::Hash32> {
      auto built = co_await states->build(tree_of(files));
      if (!built) co_return state::Hash32{};
      if (pin) {
        state::Node link;
        link.flags = state::node_flags::Link;
        link.name_hash = state::hash_node_name("lib");
        // The address holds two parts: the pinned state's hash from byte 0 and the linked
        // repository's id from byte 32. Moving the pin therefore changes only the first part.
        std::copy(pin->begin(), pin->end(), link.address.begin());
        std::copy(kLinked.begin(), kLinked.end(), link.address.begin() + 32);
        if (!co_await state::attach_child_node(**built, *repo->access, state::ROOT_NODE, link, "lib"))
          co_return state::Hash32{};
      }
      std::vector<std::uint8_t> metadata;
      (void)store_handles::append_metadata_entry(metadata, "branch", kMain, store_handles::MetadataValueType::Id);
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      (*built)->update_header([&](state::StateHeader& h) {
        // The header has to be complete before store_state, whose returned hash the next commit
        // names as its parent. The first revision has number 1 and a default parent, the second
        // number 2 and the first one's hash.
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value_or(state::Hash32{});
      });
      auto stored = co_await state::store_state(**built, *repo->access);
      co_return stored.value_or(state::Hash32{});
    }());
  }

  // A state of the linked repository (its files in its own partition).
  state::Hash32 linked_state(const Files& files) {
    // Uses this instance's own immutable store but the linked repository's id, so the pinned
    // states lie in the same store as the revisions that link to them.
    realize::test::StateBuilder linked(repo->record->stores.immutable, kLinked, kLinked);
    return call.run([&]() -> asio::awaitable<state::Hash32> {
      auto built = co_await linked.build(tree_of(files));
      if (!built) co_return state::Hash32{};
      auto stored = co_await state::store_state(**built, *linked.access());
      co_return stored.value_or(state::Hash32{});
    }());
  }

  // Records only the current revision and branch and writes no files, so the working copy must
  // already hold that revision's content.
  bool check_out(const state::Hash32& revision) {
    return call.run([&]() -> asio::awaitable<bool> {
      if (!co_await repository::store_current_anchor(*repo, revision)) co_return false;
      co_return (co_await repository::store_current_anchor_branch(*repo, kMain)).has_value();
    }());
  }

  // Main's latest moves to `revision`, then the working copy follows it.
  bool sync_to(const state::Hash32& revision) {
    return call.run([&]() -> asio::awaitable<bool> {
      // The sync request below is default-constructed and names no revision, so main's latest has
      // to move first. This step is part of the measured time on both sides.
      auto h = sync::branch_handle_of(*repo, {});
      auto head = co_await branch::load_branch_record(h, branch::kBranchHeadRecord, kMain);
      if (!co_await branch::store_branch_latest(h, kMain, head.value_or(state::Hash32{}), revision, true))
        co_return false;
      auto synced = co_await sync::sync_to_revision(sync::SyncRequest{}, *repo, services);
      if (!synced) std::fprintf(stderr, "sync: %s\n", synced.error().display().c_str());
      if (!synced) co_return false;
      // Reads the anchor back, so a sync that reports success but leaves the working copy at
      // another revision still counts as failed.
      auto anchor = co_await repository::load_current_anchor_record(*repo);
      co_return anchor && anchor->revision == revision;
    }());
  }
  bench::Run timed_sync(const state::Hash32& revision) {
    auto r = bench::time_in_process([&] { return sync_to(revision); });
    (void)call.events();
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each round's result as soon as it is printed, even when the output goes
  // to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = bench::take_rounds(argc, argv);
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto changed_flag = bench::take_flag(argc, argv, "changed");
  const int files = files_flag ? std::max(1, std::atoi(files_flag->c_str())) : 10000;
  // Capped at the file count: --files 500 alone gives 500 changed files, not 1000. Text that is no
  // number becomes 1 through the max.
  const int changed = std::min(files, changed_flag ? std::max(1, std::atoi(changed_flag->c_str())) : 1000);

  Files first, second;
  for (int i = 0; i < files; ++i) first[path_of(i)] = text_of(i, 0);
  second = first;
  // Spreads the changes over the folders: 10000 files with 1000 changed give step 10, so files 0,
  // 10, ... 9990 differ. With 2500 files the step is 2 and the count stops the loop after file
  // 1998. As changed never exceeds files, exactly that many files are altered.
  const int step = std::max(1, files / changed);
  for (int i = 0, n = 0; i < files && n < changed; i += step, ++n) second[path_of(i)] = text_of(i, 1);
  const Files own{{"readme.txt", "the repository's own file\n"}};

  const fs::path root = bench::make_work_dir("link_sync_bench");
  if (root.empty()) return 1;
  Instance linked, plain;
  linked.work = root / "linked";
  linked.ids = {repository::RepositoryId{0x4c, 0x31}, repository::InstanceId{0x4c, 0x32}};
  plain.work = root / "plain";
  plain.ids = {repository::RepositoryId{0x50, 0x31}, repository::InstanceId{0x50, 0x32}};
  if (!linked.open() || !plain.open()) {
    std::fprintf(stderr, "creating the instances failed\n");
    return 1;
  }

  // Both pins are stored before the commits that refer to them, and the first commit comes before
  // the second, which needs its hash as parent.
  const auto pin_first = linked.linked_state(first);
  const auto pin_second = linked.linked_state(second);
  const auto linked_first = linked.commit(own, {}, 1, pin_first);
  const auto linked_second = linked.commit(own, linked_first, 2, pin_second);
  Files plain_first = below("lib", first), plain_second = below("lib", second);
  // The unlinked side gets the repository's own file as well, so both working copies hold the same
  // paths. Nothing collides, as the other keys start with "lib/".
  plain_first.insert(own.begin(), own.end());
  plain_second.insert(own.begin(), own.end());
  const auto unlinked_first = plain.commit(plain_first, {}, 1, std::nullopt);
  const auto unlinked_second = plain.commit(plain_second, unlinked_first, 2, std::nullopt);
  // The && chain also fixes the order: files are written only if every hash is valid, and the
  // anchors are set only once the files they describe are on disk.
  const bool ready = pin_first != state::Hash32{} && pin_second != state::Hash32{} &&
                     linked_first != state::Hash32{} && linked_second != state::Hash32{} &&
                     unlinked_first != state::Hash32{} && unlinked_second != state::Hash32{} &&
                     write_files(linked.work, own) && write_files(linked.work / "lib", first) &&
                     write_files(plain.work, plain_first) && linked.check_out(linked_first) &&
                     plain.check_out(unlinked_first);
  if (!ready) {
    std::fprintf(stderr, "preparing the instances failed\n");
    return 1;
  }
  std::printf("%d linked files, %d changed by the pin; baseline: the same change in an unlinked repository\n", files,
              changed);
  bench::print_machine_load("before");

  std::vector<bench::Pair> forward, back;
  for (int r = 0; r < rounds; ++r) {
    bench::Pair there, again;
    // Forward must come before back. Each round starts at the first revision and returns there, so
    // every timed sync has a real change to apply and the next round finds the same starting
    // point.
    auto linked_round = [&] {
      there.engine = linked.timed_sync(linked_second);
      again.engine = linked.timed_sync(linked_first);
    };
    auto plain_round = [&] {
      there.baseline = plain.timed_sync(unlinked_second);
      again.baseline = plain.timed_sync(unlinked_first);
    };
    // Swapping the order keeps one side from always gaining by what the other left warm.
    if (r % 2 == 0) {
      linked_round();
      plain_round();
    } else {
      plain_round();
      linked_round();
    }
    forward.push_back(there);
    back.push_back(again);
    std::printf("round %d: forward linked %.3f s, unlinked %.3f s; back linked %.3f s, unlinked %.3f s\n", r + 1,
                there.engine.wall, there.baseline.wall, again.engine.wall, again.baseline.wall);
    // After a failed sync the working copy may be at either revision, so later timings would mean
    // nothing. The failed pair has already been added and goes into the reports.
    if (!there.engine.ok || !there.baseline.ok || !again.engine.ok || !again.baseline.ok) break;
  }
  bench::report_pairs("link", "forward", forward, false);
  bench::report_pairs("link", "back", back, false);
  bench::print_machine_load("after");
  (void)linked.call.run(repository::enter_repository_call_scope(std::move(linked.repo)));
  (void)plain.call.run(repository::enter_repository_call_scope(std::move(plain.repo)));
  // Comes last because the folder holds both instances, whose repositories were moved into a call
  // scope just above.
  bench::remove_work_dir(root);
  return 0;
}
