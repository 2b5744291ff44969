// A repository made by vossel::repository::create, committed to through the
// public staging call and the commit steps, opened by a second instance
// that shares its store and dumped through the call frame.

#include <gtest/gtest.h>

#include <set>

#include "repository_fixture.hpp"
#include "stage_and_commit.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/repository/dump.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

// The engine's revision resolver, looking revisions up here only.
DumpRevisionResolver local_revisions() {
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame and stay valid across its suspension, whatever the caller does with its copies.
  return [](SharedRepository repository, std::string specifier) -> asio::awaitable<RepositoryResult<state::Hash32>> {
    const branch::RepositoryHandle handle = sync::branch_handle_of(*repository, {});
    auto resolved = co_await history::resolve_revision_specifier_call(
        std::move(specifier), handle, history::RevisionLookupSource::LocalOnly, *repository);
    // The history error is rewrapped because the dump takes a RepositoryResult from its resolver.
    if (!resolved) co_return std::unexpected(RepositoryError(std::move(resolved).error()));
    co_return resolved->revision;
  };
}

// The dump runs from a second working copy that has made no commit of its own, so the tree it
// lists must have come through the store it shares with the first.
TEST(EndToEnd, CreateCommitOpenASecondInstanceAndDump) {
  RepositoryCall call;
  const fs::path work = call.dir / "first";
  fs::create_directories(work);
  // A remote URL names the shared store; the call is offline, so no server
  // is asked.
  ASSERT_TRUE(call.create(work, {.repository_url = "vossel://host.example/team/e2e",
                                 .use_shared_store = VosselSharedStoreChoice::Enabled})
                  .ok());

  // One file at the root and one in a folder make the dump list a folder entry as well as files.
  fs::create_directories(work / "dir");
  vossel::testing::write_file(work / "a.txt", "alpha");
  vossel::testing::write_file(work / "dir" / "b.txt", "bravo");
  auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
  // The message is a pointer with a length, and a null pointer is replaced by an empty literal.
  // The text is copied here because the record is released on the next line.
  ASSERT_EQ(staged.code, 0) << std::string(staged.message.ptr ? staged.message.ptr : "", staged.message.len);
  error_set::free_error_record(staged);
  (void)call.run(base::drain_background_tasks());

  // A failed commit leaves the coroutine as an empty optional: gtest's ASSERT macros contain a
  // plain return, which a coroutine does not allow. ADD_FAILURE records the reason inside, and the
  // ASSERT after the call stops the test.
  auto revision = call.with_repository<std::optional<state::Hash32>>(
      work, [](SharedRepository repo) -> asio::awaitable<std::optional<state::Hash32>> {
        commit::CommitRequest request;
        request.message = "first";
        auto committed = co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        if (!committed) {
          ADD_FAILURE() << committed.error().display();
          co_return std::nullopt;
        }
        co_return *committed;
      });
  ASSERT_TRUE(revision);

  // A second working copy of the same repository, on the same shared store.
  const std::string id_bytes = vossel::testing::read_file(work / ".vossel" / "id");
  // The id file holds raw bytes, so they are copied without parsing. Mounting under this same id
  // makes the second folder a copy of the repository instead of a new one.
  RepositoryId id{};
  std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
  const fs::path second = call.dir / "second";
  fs::create_directories(second);
  // Reusing the first copy's configuration gives the second mount the same shared store choice.
  auto settings = call.run(load_repository_config_in(work / ".vossel"));
  ASSERT_TRUE(settings);
  // The closure is a temporary that captures by reference, so it has to outlive the coroutine it
  // starts. It does, because run hands back the coroutine's result within the same full
  // expression.
  auto mounted = call.run([&]() -> asio::awaitable<std::optional<std::pair<std::string, std::size_t>>> {
    // The token belongs to the second folder, is taken before the mount, and stays in the
    // coroutine's frame until the reads below are done.
    auto token = co_await acquire_repository_write_token(second);
    InstanceMountRequest request{second, id, branch::derive_branch_id_from_name("main"), "main", *settings, false, {}};
    auto handle = co_await create_instance_mount(std::move(request), token);
    if (!handle) {
      ADD_FAILURE() << handle.error().display();
      co_return std::nullopt;
    }
    // Metadata takes two steps: first the address of the current record, then the record stored at
    // that address.
    auto address = co_await load_repository_metadata(**handle);
    if (!address) co_return std::nullopt;
    auto record = co_await read_repository_metadata(**handle, *address);
    auto listed = co_await list_instances(**handle);
    if (!record || !listed) co_return std::nullopt;
    co_return std::make_pair(record->name, listed->size());
  }());
  ASSERT_TRUE(mounted);
  // The create call was given no separate name, so the name is the part of the remote URL after
  // the host.
  EXPECT_EQ(mounted->first, "team/e2e");
  // One registration is the first working copy's, the other was added by the mount above. Seeing
  // both from the second handle shows that the two copies use one list.
  EXPECT_EQ(mounted->second, 2u);
  (void)call.run(base::drain_background_tasks());
  (void)call.events();

  // The dump lists exactly the committed tree.
  const std::string address = error_set::to_lower_hex(revision->data(), 32);
  // The 32 bytes of the revision are passed as 64 hex digits. No connector is given, so this dump
  // has to manage with the stores the second copy can reach by itself.
  auto dumped = call.run(dump(VosselRepositoryDumpArgs{address, {}, 0}, second, local_revisions()));
  ASSERT_TRUE(dumped.ok()) << dumped.message.value_or("");
  std::set<std::string> paths;
  std::vector<std::uint32_t> kinds;
  for (const auto& e : call.events()) {
    kinds.push_back(e.kind);
    // Events of other kinds give no payload here and add no path. Collecting into a set leaves the
    // order in which nodes are reported out of the comparison.
    if (auto node = e.payload_as<storage::StateDumpNodeEvent>()) paths.insert(std::string(node->path.view()));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "dir/", "dir/b.txt"}));
  // Four is the least that the positions below need: started, header, finished and outcome.
  // Stopping here keeps the index size minus two in range.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), kDumpStartedEvent);
  EXPECT_EQ(kinds[1], kDumpHeaderEvent);
  EXPECT_EQ(kinds[kinds.size() - 2], kDumpFinishedEvent);
  // The outcome belongs to the call frame around the dump, so it follows the dump's own finished
  // event.
  EXPECT_EQ(kinds.back(), kCallOutcomeEvent);

  // A revision's dump always takes the connector's access (the client's opens
  // a session only when a read needs it); here the hook gives no remote, so a
  // state the local store lacks fails.
  int connects = 0;
  // The counter is captured by reference and outlives both dumps below. Handing back the same
  // repository means that connecting adds no new source of data.
  RemoteStorageConnector connect = [&connects](SharedRepository repository) -> asio::awaitable<SharedRepository> {
    ++connects;
    co_return repository;
  };
  auto local = call.run(dump(VosselRepositoryDumpArgs{address, {}, 0}, second, local_revisions(), connect));
  EXPECT_TRUE(local.ok()) << local.message.value_or("");
  // The revision is present locally and was dumped above without a connector, yet the connector is
  // still called once.
  EXPECT_EQ(connects, 1);
  (void)call.events();
  // Sixty-four hex digits form a well-shaped 32-byte hash, so the call gets as far as the
  // connector, as the second count shows, and fails for want of the state.
  auto absent =
      call.run(dump(VosselRepositoryDumpArgs{std::string(64, 'a'), {}, 0}, second, local_revisions(), connect));
  EXPECT_FALSE(absent.ok());
  EXPECT_EQ(connects, 2);
  (void)call.events();
  (void)call.run(base::drain_background_tasks());
}

// Stages everything under `work` and commits it; the revision, or none.
std::optional<state::Hash32> stage_and_commit(RepositoryCall& call, const fs::path& work, const char* message) {
  // The fixture's helper returns more than the revision; the tests here need nothing else from it.
  auto committed = test::stage_and_commit_all(call, work, message);
  if (!committed) return std::nullopt;
  return committed->revision;
}

// Three files play fixed roles: a.txt differs between the branches, f.txt exists on feature alone,
// and shared.txt is the same on both. The later steps edit one of them at a time to show when a
// switch keeps, refuses or discards a local change.
TEST(EndToEnd, SwitchBranchesBackAndForthWithLocalEditsKeptOrRefused) {
  RepositoryCall call;
  const fs::path work = call.dir / "work";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  const BranchId main_id = branch::derive_branch_id_from_name("main");
  const BranchId feature_id = branch::derive_branch_id_from_name("feature");

  vossel::testing::write_file(work / "a.txt", "main");
  vossel::testing::write_file(work / "shared.txt", "same");
  const auto on_main = stage_and_commit(call, work, "on main");
  ASSERT_TRUE(on_main);

  // A feature branch from there, with a commit of its own.
  ASSERT_TRUE(call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    const branch::RepositoryHandle handle = sync::branch_handle_of(*repo, {});
    // What a created branch has here: its metadata record naming it and its
    // latest revision.
    branch::MetadataBlock block;
    if (!branch::set_metadata_text(block, branch::kMetaName, "feature")) co_return false;
    auto metadata = co_await branch::store_branch_metadata_block(handle, feature_id, block, {});
    // Feature starts at the revision main has just reached, so the next commit builds on it.
    auto latest = co_await branch::store_branch_latest(handle, feature_id, {}, *on_main);
    // Only the branch of the anchor changes here. The revision stays at the main commit, and the
    // working files need no update.
    auto anchored = co_await store_current_anchor_branch(*repo, feature_id);
    // The three results are checked together at the end, so a failed step does not stop the later
    // ones from running.
    co_return metadata.has_value() && latest.has_value() && anchored.has_value();
  }));
  vossel::testing::write_file(work / "a.txt", "feature");
  vossel::testing::write_file(work / "f.txt", "only on feature");
  const auto on_feature = stage_and_commit(call, work, "on feature");
  ASSERT_TRUE(on_feature);

  // A record that cannot be loaded becomes a zero hash, which then fails the comparison with a
  // real revision instead of ending the test early.
  const auto head_of = [&](const BranchId& id) {
    return call.with_repository<state::Hash32>(work, [&](SharedRepository repo) -> asio::awaitable<state::Hash32> {
      const branch::RepositoryHandle handle = sync::branch_handle_of(*repo, {});
      auto head = co_await branch::load_branch_record(handle, "branch-head", id);
      co_return head.value_or(state::Hash32{});
    });
  };
  // The commit on feature must move feature's head and leave main's where it was.
  EXPECT_EQ(head_of(main_id), *on_main);
  EXPECT_EQ(head_of(feature_id), *on_feature);

  // The switch gets its repository and branch metadata from these callbacks, so the answers are
  // fixed by the test and need no server.
  sync::SyncServices services;
  services.repository_metadata = [](const Repository&) -> asio::awaitable<sync::SyncResult<sync::RepositoryMetadata>> {
    co_return sync::RepositoryMetadata{branch::derive_branch_id_from_name("main"), "main"};
  };
  // A static can be used in the callback below without a capture. It is assigned separately
  // because its initialiser runs once per process, while a repeated test run has a new revision.
  static state::Hash32 branch_point{};
  branch_point = *on_main;
  services.branch_metadata = [](const branch::RepositoryHandle&,
                                const BranchId& id) -> asio::awaitable<sync::SyncResult<sync::BranchMetadata>> {
    // Main has no branch point, while feature names the main commit it started from. An id other
    // than these two is answered with BranchNotFound.
    if (id == branch::derive_branch_id_from_name("main")) co_return sync::BranchMetadata{"main", {}, std::nullopt};
    if (id == branch::derive_branch_id_from_name("feature")) co_return sync::BranchMetadata{"feature", {branch_point}, std::nullopt};
    co_return std::unexpected(sync::SyncError::make(error_set::BranchNotFound{branch::branch_hex(id)}));
  };
  const auto switch_to = [&](const BranchId& id, bool reset = false) {
    // The flag is raised for the switch alone and lowered again afterwards, so the other calls of
    // the test run without it.
    call.call.context->local_only = true;
    auto outcome = call.run(branch_switch::switch_branch_call(
        sync::VosselBranchSwitchArgs{branch::branch_hex(id), {}, static_cast<std::uint8_t>(reset ? 1 : 0), 0}, work,
        services));
    call.call.context->local_only = false;
    (void)call.run(base::drain_background_tasks());
    return outcome;
  };
  // An unreadable record becomes a default one, which the comparisons with real revisions and
  // branches reject.
  const auto current = [&] {
    return call.with_repository<CurrentAnchorRecord>(work, [](SharedRepository repo) -> asio::awaitable<CurrentAnchorRecord> {
      auto record = co_await load_current_anchor_record(*repo);
      co_return record.value_or(CurrentAnchorRecord{});
    });
  };

  // The second round starts from what the first left behind, so leftovers of a switch, such as an
  // f.txt that was not removed, would show up there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto back = switch_to(main_id);
    ASSERT_TRUE(back.ok()) << back.message.value_or("");
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "main");
    // Main's tree has no f.txt, so switching to it must delete the file and not merely rewrite the
    // changed ones.
    EXPECT_FALSE(fs::exists(work / "f.txt"));
    EXPECT_EQ(current().revision, *on_main);
    // Revision and branch are both checked, as a switch has to move the two together.
    EXPECT_EQ(current().branch, main_id);
    auto forth = switch_to(feature_id);
    ASSERT_TRUE(forth.ok()) << forth.message.value_or("");
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "feature");
    EXPECT_EQ(vossel::testing::read_file(work / "f.txt"), "only on feature");
    EXPECT_EQ(current().revision, *on_feature);
    EXPECT_EQ(current().branch, feature_id);
  }

  // An edit that both branches leave alone is kept.
  vossel::testing::write_file(work / "shared.txt", "edited");
  auto kept = switch_to(main_id);
  ASSERT_TRUE(kept.ok()) << kept.message.value_or("");
  // The file is identical in both revisions, so the switch has nothing to write there and the edit
  // survives, while a.txt still changes.
  EXPECT_EQ(vossel::testing::read_file(work / "shared.txt"), "edited");
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "main");

  // An edit that the other branch would overwrite refuses the switch.
  vossel::testing::write_file(work / "a.txt", "mine");
  auto refused = switch_to(feature_id);
  // On disk a.txt is "mine", and it differs between main and feature. The refusal must leave both
  // the file and the current branch untouched.
  EXPECT_EQ(refused.code, error_set::kind_code(error_set::LocalModifications::id)) << refused.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "mine");
  EXPECT_EQ(current().branch, main_id);

  // Reset discards it and switches.
  auto reset = switch_to(feature_id, /*reset=*/true);
  ASSERT_TRUE(reset.ok()) << reset.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "feature");
  EXPECT_EQ(current().branch, feature_id);

  // Staged changes refuse a switch that does not reset.
  vossel::testing::write_file(work / "f.txt", "staged edit");
  // Staging this one file gives the repository a staged state, which is refused separately from
  // unstaged edits.
  auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{(work / "f.txt").string()}, 1, 0}));
  ASSERT_EQ(staged.code, 0);
  error_set::free_error_record(staged);
  (void)call.run(base::drain_background_tasks());
  auto over_staged = switch_to(main_id);
  // The code differs from the LocalModifications seen above, so a caller can tell a staged state
  // from a conflicting edit.
  EXPECT_EQ(over_staged.code, error_set::kind_code(error_set::InvalidArguments::id));
  EXPECT_EQ(over_staged.message.value_or(""), "invalid arguments: Unable to switch branch when there is a staged state");
  EXPECT_EQ(current().branch, feature_id);
}

}  // namespace
}  // namespace vossel::repository
