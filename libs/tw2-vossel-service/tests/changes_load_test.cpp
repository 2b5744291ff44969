#include "tw2/vossel_service/changes_load.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::vossel_service::test {
namespace {

using git_service::arena_tree_lookup_path;
using Kind = git::WorkingCopyFileStatus::Kind;

TEST(ChangesLoadRules, ProvisionalPullStateIsTheNumberDifference) {
  struct Case {
    std::uint64_t local, remote, pull, push;
  };
  const Case cases[] = {{10, 12, 2, 0}, {12, 10, 0, 2}, {5, 5, 0, 0}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    VosselStatus s;
    s.local_revision_number = c.local;
    s.remote_revision_number = c.remote;
    const PullStateInfo p = provisional_pull_state(s);
    EXPECT_EQ(p.commits_to_pull, c.pull) << c.local << " " << c.remote;
    EXPECT_EQ(p.commits_to_push, c.push) << c.local << " " << c.remote;
    EXPECT_EQ(p.recommended_strategy, git::PullStrategy::Merge);
    EXPECT_TRUE(p.files_to_pull.empty() && p.conflicting_paths.empty() && !p.timed_out && !p.unpublished);
  }
}

TEST(ChangesLoadRules, OlderRemoteOfTheSameBranchIsRejected) {
  struct Case {
    const char* name;
    bool cached;
    std::string cached_id;
    std::uint64_t cached_remote;
    std::string id;
    std::uint64_t remote;
    bool rejected;
  };
  const Case cases[] = {
      {"older, same branch", true, "b1", 7, "b1", 5, true},
      {"remote 0 always accepted", true, "b1", 7, "b1", 0, false},
      {"other branch", true, "b1", 7, "b2", 5, false},
      {"newer", true, "b1", 7, "b1", 8, false},
      {"equal", true, "b1", 7, "b1", 7, false},
      {"nothing cached", false, "", 0, "b1", 5, false},
  };
  for (const Case& c : cases) {
    VosselStatus s;
    s.branch_id = c.id;
    s.remote_revision_number = c.remote;
    std::optional<VosselBranchInfo> cached;
    if (c.cached) cached = VosselBranchInfo{"main", c.cached_id, 0, c.cached_remote};
    EXPECT_EQ(remote_revision_older_than_cached(s, cached), c.rejected) << c.name;
  }
}

VosselStatus status_of(std::string branch_id, std::uint64_t remote, std::vector<VosselStatusEntry> entries) {
  VosselStatus s;
  s.branch_name = "main";
  s.branch_id = std::move(branch_id);
  s.remote_revision_number = remote;
  s.local_revision_number = remote;
  s.entries = std::move(entries);
  return s;
}

VosselStatusEntry entry(std::string path, VosselFileStatus status,
                        VosselNodeKind kind = VosselNodeKind::File) {
  VosselStatusEntry e;
  e.path = std::move(path);
  e.status = status;
  e.kind = kind;
  return e;
}

struct ChangesLoadFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
};

TEST_F(ChangesLoadFake, LoadsFinishingInReverseOrderKeepTheNewerResult) {
  // The first load's status waits while a later load, against a newer
  // remote revision, completes; the first then finishes last.
  asio::io_context io;
  auto gate = std::make_shared<Gate>(io.get_executor());
  provider.statuses = {status_of("b1", 5, {entry("old.txt", VosselFileStatus::Untracked)}),
                       status_of("b1", 7, {entry("new.txt", VosselFileStatus::Untracked)})};
  provider.status_gates = {gate, std::make_shared<Gate>(io.get_executor())};
  provider.status_gates.back()->open();
  auto first = asio::co_spawn(io, load_changes(service, provider, true), asio::use_future);
  io.poll();
  auto second = asio::co_spawn(io, load_changes(service, provider, true), asio::use_future);
  io.poll();
  gate->open();
  io.run();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  const auto changes = service.state().changes.read();
  ASSERT_TRUE(changes.has_value());
  EXPECT_NE(arena_tree_lookup_path(changes->tree, "new.txt"), nullptr);
  EXPECT_EQ(arena_tree_lookup_path(changes->tree, "old.txt"), nullptr);
  EXPECT_EQ(service.state().current_branch.read()->remote_revision_number, 7u);
}

TEST_F(ChangesLoadFake, OlderRemoteFinishingLaterIsRejectedButSucceeds) {
  provider.statuses = {status_of("b1", 7, {entry("a.txt", VosselFileStatus::Untracked)})};
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  const auto version = service.state().changes.version();
  service.state().loading_from_cache.store(true);
  ASSERT_TRUE(run_to_end(populate_changes(service, status_of("b1", 5, {}), {})).has_value());
  EXPECT_EQ(service.state().changes.version(), version);
  EXPECT_EQ(service.state().current_branch.read()->remote_revision_number, 7u);
  provider.statuses = {status_of("b1", 5, {})};
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  EXPECT_FALSE(service.state().loading_from_cache.load()) << "a rejected result is a successful load";
  EXPECT_EQ(service.state().changes.version(), version);
}

TEST_F(ChangesLoadFake, EqualResultsSignalOnceAndPullStateStopsAfterLaneSets) {
  provider.statuses = {status_of("b1", 0, {entry("a.txt", VosselFileStatus::Untracked)})};
  provider.statuses.front().local_revision_number = 10;
  provider.statuses.front().remote_revision_number = 12;
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  const auto version = service.state().changes.version();
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  EXPECT_EQ(service.state().changes.version(), version);
  EXPECT_EQ(service.state().pull_state.read()->commits_to_pull, 2u);

  service.state().lane_sets.update_if_changed(std::optional<LaneSets>{});
  PullStateInfo from_history;
  from_history.commits_to_push = 9;
  service.state().pull_state.update_if_changed(from_history);
  provider.statuses.front().remote_revision_number = 14;
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  EXPECT_EQ(service.state().pull_state.read()->commits_to_push, 9u);
}

TEST_F(ChangesLoadFake, MovesAreStoredAndTheNextLoadWithoutMovesEmptiesThem) {
  ASSERT_TRUE(run_to_end(populate_changes(service, status_of("b1", 0, {entry("b.txt", VosselFileStatus::Renamed)}),
                                          {{"b.txt", "a.txt"}}))
                  .has_value());
  EXPECT_EQ(service.state().changes.read()->renames, (MoveMap{{"b.txt", "a.txt"}}));
  provider.statuses = {status_of("b1", 0, {})};
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  EXPECT_TRUE(service.state().changes.read()->renames.empty());
}

TEST_F(ChangesLoadFake, StateNotReadyWhileLoadingFromCache) {
  service.state().loading_from_cache.store(true);
  auto refused = require_state_ready(service.state());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kStateNotReadyText);
  provider.statuses = {status_of("b1", 0, {})};
  ASSERT_TRUE(run_to_end(load_changes(service, provider, true)).has_value());
  EXPECT_TRUE(require_state_ready(service.state()).has_value());
}

struct ChangesLoadEngine : EngineServiceFixture {};

TEST_F(ChangesLoadEngine, WorkingCopyChangesBecomeTheChangesTree) {
  write_file(work / "keep.txt", "keep");
  write_file(work / "gone.txt", "gone");
  write_file(work / "art" / "edit.txt", "one");
  commit_all(work, "first");
  write_file(work / "art" / "edit.txt", "two, longer");
  std::filesystem::remove(work / "gone.txt");
  write_file(work / "new" / "Picture.PNG", "png");
  service->state().loading_from_cache.store(true);

  ASSERT_TRUE(run_to_end(load_changes(*service, *provider, true)).has_value());
  EXPECT_FALSE(service->state().loading_from_cache.load());
  const auto changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  const auto* edited = arena_tree_lookup_path(changes->tree, "art/edit.txt");
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->status, Kind::Modified);
  EXPECT_EQ(edited->size, 11u);
  ASSERT_TRUE(edited->mtime && edited->thumbnail_key);
  EXPECT_EQ(*edited->thumbnail_key, working_copy_thumbnail_key(11, static_cast<std::int64_t>(*edited->mtime),
                                                               "art/edit.txt"));
  EXPECT_EQ(edited->absolute_path, (work / "art" / "edit.txt").string());
  const auto* gone = arena_tree_lookup_path(changes->tree, "gone.txt");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->status, Kind::Deleted);
  EXPECT_FALSE(gone->size || gone->mtime || gone->thumbnail_key);
  const auto* picture = arena_tree_lookup_path(changes->tree, "new/Picture.PNG");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->status, Kind::Untracked);
  EXPECT_TRUE(picture->is_binary);
  EXPECT_EQ(arena_tree_lookup_path(changes->tree, "keep.txt"), nullptr);
  EXPECT_TRUE(changes->changed_folders.contains("art"));
  EXPECT_TRUE(changes->changed_folders.contains("new"));
  EXPECT_EQ(changes->branch, service->state().current_branch.read()->name);
  EXPECT_TRUE(service->state().pull_state.is_loaded());
}

}  // namespace
}  // namespace tw2::vossel_service::test
