/*
 * Runs the working-copy load against a scripted provider and a real service state rooted in a
 * temporary directory, then checks what was stored and what was turned away. A test writes files,
 * sets the provider's next status, runs the load to its end on a fresh io_context and reads the
 * state's slots. The slots live as long as the test, so a second load is judged against what the
 * first one stored. Slot versions show whether a load stored anything, and tickets show which of
 * two overlapping loads wins. The last test checks the parallel file stat by itself.
 */
#include "tw2/vossel_service/changes_load.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// Gives one answer whatever the path, so a recorded file whose hash is sixty-four 'a' characters
// counts as equal in content to any file hashed here.
std::string same_hash(const std::string&) { return std::string(64, 'a'); }

class FakeChangesProvider : public ChangesLoadProvider {
 public:
  // Copied out on each status() call, so two loads in a row without a change here see the same
  // picture. An unexpected value makes the status step fail.
  std::expected<VosselStatus, vcs::VcsError> next_status = VosselStatus{};
  std::vector<RecordedFile> recorded;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return next_status; }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override { co_return recorded; }
  // The reply carries no paths, so it holds one hash for each path asked, in the order of the
  // request.
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string> paths) override {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(same_hash(p));
    co_return out;
  }
};

class ChangesLoad : public ::testing::Test {
 protected:
  // Declared before the service because members are built in this order and the state needs the
  // directory's path. It is also destroyed last.
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeChangesProvider provider;

  void file(const std::string& path, const std::string& content) {
    fs::create_directories((dir.path() / path).parent_path());
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a load can look at its size.
    std::ofstream(dir.path() / path, std::ios::binary) << content;
  }
  VosselStatus status_of(std::vector<VosselStatusEntry> entries, std::uint64_t local, std::uint64_t remote) {
    VosselStatus s;
    s.branch_name = "main";
    s.branch_id = std::string(32, 'b');
    s.local_revision_number = local;
    s.remote_revision_number = remote;
    s.divergence = VosselDivergence::RemoteAhead;
    // The numbers are unsigned, so the comparison keeps the difference from wrapping: local 10 and
    // remote 12 give 2, local 10 and remote 0 give 0.
    s.divergence_count = remote > local ? static_cast<std::uint32_t>(remote - local) : 0;
    s.entries = std::move(entries);
    return s;
  }
  // io.run() returns once the coroutine has finished, so the future is ready when get() is called.
  // Calling get() first would block for good, since nothing else drives the io_context.
  std::expected<void, vcs::VcsError> load() {
    asio::io_context io;
    auto f = asio::co_spawn(io, load_changes(service, provider, true), asio::use_future);
    io.run();
    return f.get();
  }
  // The pointer aims into a static copy that the next call replaces, so a result must be used up
  // before node() is called again. Null means that no changes are stored or that the path is not
  // in the tree.
  const git_service::TreeNode* node(const std::string& path) {
    static std::optional<ChangesState> held;
    held = service.state().changes.read();
    return held ? git_service::arena_tree_lookup_path(held->tree, path) : nullptr;
  }
};

// A plain unstaged entry with no old path and all further flags off. Tests that need more change
// the entry afterwards.
VosselStatusEntry entry(std::string path, VosselFileStatus status, VosselNodeKind kind = VosselNodeKind::File) {
  return {std::move(path), std::nullopt, false, {}, kind, status};
}

TEST_F(ChangesLoad, StoresTheTreeBranchAndProvisionalPullState) {
  file("art/a.PNG", "12345");
  file("rig.spine", "x");
  file("notes.txt", "hello");
  std::vector<VosselStatusEntry> entries = {entry("art/a.PNG", VosselFileStatus::Modified),
                                            entry("rig.spine", VosselFileStatus::Untracked),
                                            entry("notes.txt", VosselFileStatus::Added),
                                            entry("gone.png", VosselFileStatus::Deleted),
                                            entry("old", VosselFileStatus::Deleted, VosselNodeKind::Directory)};
  // notes.txt is the one entry that is staged and carries a further flag, so the checks on
  // is_staged and engine_flagged_entries both rest on it.
  entries[2].staged = true;
  entries[2].further_flags[0] = true;
  provider.next_status = status_of(entries, 10, 12);
  service.state().loading_from_cache = true;
  ASSERT_TRUE(load().has_value());
  EXPECT_FALSE(service.state().loading_from_cache);

  // All checks on png come before the next node() call, which would leave this pointer dangling.
  const auto* png = node("art/a.PNG");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->size, 5u);
  // The content is the plain text "12345", so the binary mark follows from the path, and the
  // upper-case extension does not get in its way. The one-letter rig.spine below shows the same.
  EXPECT_TRUE(png->is_binary);
  ASSERT_TRUE(png->thumbnail_key.has_value());
  // The key starts with the size, 5 bytes here, and ends with the path. The part between them is
  // left open by this test.
  EXPECT_TRUE(png->thumbnail_key->starts_with("wc:5_")) << *png->thumbnail_key;
  EXPECT_TRUE(png->thumbnail_key->ends_with(":art/a.PNG"));
  EXPECT_TRUE(node("rig.spine")->is_binary);
  EXPECT_FALSE(node("notes.txt")->is_binary);
  EXPECT_TRUE(node("notes.txt")->is_staged);
  const auto* gone = node("gone.png");
  ASSERT_NE(gone, nullptr);
  // A deleted file still gets a node, but there is nothing on disk to take a size or a thumbnail
  // key from.
  EXPECT_FALSE(gone->size.has_value());
  EXPECT_FALSE(gone->thumbnail_key.has_value());

  const auto changes = *service.state().changes.read();
  EXPECT_EQ(changes.branch, "main");
  EXPECT_TRUE(changes.engine_flagged_entries);
  EXPECT_TRUE(changes.changed_folders.contains("art"));
  EXPECT_TRUE(changes.renames.empty());
  EXPECT_EQ(service.state().current_branch.read()->remote_revision_number, 12u);
  const auto pull = *service.state().pull_state.read();
  // No history has been loaded, so the count comes from the status alone: remote 12 minus local 10
  // is 2.
  EXPECT_EQ(pull.commits_to_pull, 2u);
  EXPECT_EQ(pull.commits_to_push, 0u);
}

// A scoped load whose picture is rejected still ends the wait for a real
// load, as a full one does: actions would refuse "still loading" for good.
TEST_F(ChangesLoad, ARejectedScopedLoadEndsTheCachedState) {
  provider.next_status = status_of({entry("a.txt", VosselFileStatus::Modified)}, 10, 12);
  file("a.txt", "x");
  ASSERT_TRUE(load().has_value());
  // Set after the full load, so the scoped load is the one that must clear it.
  service.state().loading_from_cache = true;
  provider.next_status = status_of({entry("a.txt", VosselFileStatus::Modified)}, 10, 11);
  asio::io_context io;
  auto f = asio::co_spawn(io, load_changes_in_scopes(service, provider, {"a.txt"}), asio::use_future);
  io.run();
  ASSERT_TRUE(f.get().has_value());
  EXPECT_EQ(service.state().current_branch.read()->remote_revision_number, 12u) << "rejected";
  EXPECT_FALSE(service.state().loading_from_cache);
}

TEST_F(ChangesLoad, AnOlderRemoteRevisionOfTheSameBranchIsRejected) {
  provider.next_status = status_of({entry("a.txt", VosselFileStatus::Modified)}, 10, 12);
  file("a.txt", "x");
  ASSERT_TRUE(load().has_value());
  // An equal result does not move the version, so an unchanged version proves that nothing
  // different was stored.
  const auto version = service.state().changes.version();
  // The entries are empty as well, so accepting this status would change the tree and move the
  // version.
  provider.next_status = status_of({}, 10, 11);
  ASSERT_TRUE(load().has_value());  // rejected, but not an error
  EXPECT_EQ(service.state().changes.version(), version);
  EXPECT_EQ(service.state().current_branch.read()->remote_revision_number, 12u);
  provider.next_status = status_of({}, 10, 0);  // no remote number: always accepted
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(service.state().current_branch.read()->remote_revision_number, 0u);
  const auto unchanged = service.state().changes.version();
  ASSERT_TRUE(load().has_value());  // equal result: no signal
  EXPECT_EQ(service.state().changes.version(), unchanged);
}

TEST_F(ChangesLoad, AResultReadBeforeOneStoredMeanwhileIsDropped) {
  file("old.txt", "o");
  file("new.txt", "n");
  auto& slot = service.state().changes;
  // Tickets follow the order in which loads begin. The ticket decides which result stays,
  // whichever load finishes last.
  const auto older = slot.begin_load();
  const auto newer = slot.begin_load();
  // Goes in below load_changes with a ready status, so that the test can choose the ticket and the
  // order of finishing.
  auto populate = [&](VosselStatus status, std::uint64_t ticket) {
    asio::io_context io;
    auto f = asio::co_spawn(io, populate_changes(service, std::move(status), {}, ticket), asio::use_future);
    io.run();
    return f.get();
  };
  ASSERT_TRUE(populate(status_of({entry("new.txt", VosselFileStatus::Untracked)}, 10, 12), newer).has_value());
  const auto version = slot.version();
  // The older picture finishes last: dropped without an error.
  ASSERT_TRUE(populate(status_of({entry("old.txt", VosselFileStatus::Untracked)}, 10, 12), older).has_value());
  EXPECT_EQ(slot.version(), version);
  EXPECT_NE(node("new.txt"), nullptr);
  EXPECT_EQ(node("old.txt"), nullptr);
  // A load started after both stores as usual.
  provider.next_status = status_of({entry("old.txt", VosselFileStatus::Untracked)}, 10, 12);
  ASSERT_TRUE(load().has_value());
  EXPECT_NE(node("old.txt"), nullptr);
}

TEST_F(ChangesLoad, LaneSetsKeepTheHistoryPullState) {
  // The stored value is an empty optional. The slot then counts as loaded although it holds no
  // lanes, and that is enough to keep the pull state from being replaced.
  service.state().lane_sets.update_if_changed(std::optional<LaneSets>());
  PullStateInfo from_history;
  // Seven differs from the 2 that the status below would give (12 minus 10), so the last check
  // shows which source won.
  from_history.commits_to_pull = 7;
  service.state().pull_state.update_if_changed(from_history);
  provider.next_status = status_of({}, 10, 12);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(service.state().pull_state.read()->commits_to_pull, 7u);
}

TEST_F(ChangesLoad, DiskMovesAreKeptUntilTheNextLoad) {
  file("new/a.png", "pixels");
  // Size 6 is the length of "pixels" and the hash is the one same_hash gives. With the same name
  // in another folder, the two entries make a move.
  provider.recorded = {{"old/a.png", std::string(64, 'a'), 6}};
  provider.next_status = status_of({entry("old/a.png", VosselFileStatus::Deleted),
                                    entry("new/a.png", VosselFileStatus::Untracked)}, 1, 1);
  ASSERT_TRUE(load().has_value());
  auto changes = *service.state().changes.read();
  // The map goes from the new path to the old one.
  EXPECT_EQ(changes.renames, (MoveMap{{"new/a.png", "old/a.png"}}));
  EXPECT_EQ(changes.moved_away, std::set<std::string>{"old/a.png"});
  EXPECT_EQ(node("new/a.png")->status, git::WorkingCopyFileStatus::Kind::Renamed);
  // With no entries there is nothing to pair, and the load must not carry over the renames of the
  // one before.
  provider.next_status = status_of({}, 1, 1);
  ASSERT_TRUE(load().has_value());
  EXPECT_TRUE(service.state().changes.read()->renames.empty());
}

TEST_F(ChangesLoad, AFailedStatusStoresNothing) {
  provider.next_status = std::unexpected(vcs::VcsError::internal("status emitted no revision event"));
  service.state().loading_from_cache = true;
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "status emitted no revision event");
  EXPECT_FALSE(service.state().changes.is_loaded());
  // The failed load brought no real picture to replace the cached one, so the wait goes on.
  EXPECT_TRUE(service.state().loading_from_cache);
}

TEST(ParallelStat, ReadableFilesOnly) {
  tw2::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Every third file is not created: 200 of the 600 are missing, which leaves 400. A file's size
    // equals its number, so f7 holds 7 bytes.
    if (i % 3 != 0) std::ofstream(dir.path() / name) << std::string(static_cast<std::size_t>(i), 'x');
    pairs.emplace_back(name, (dir.path() / name).native());
  }
  const auto stats = parallel_stat(pairs);
  EXPECT_EQ(stats.size(), 400u);
  // Dropping the leading "f" gives the expected size, so a result joined to the wrong path would
  // show up.
  for (const auto& s : stats) EXPECT_EQ(s.size, std::stoul(s.path.substr(1)));
}

}  // namespace
}  // namespace tw2::vossel_service
