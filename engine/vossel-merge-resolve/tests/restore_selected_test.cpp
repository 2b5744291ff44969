// Restoring staged-merge paths to the selected side on a real repository,
// case by case: what the working copy holds afterwards, byte for byte, and
// the flags the staged node records.

#include "vossel/merge_resolve/restore_selected.hpp"

#include <gtest/gtest.h>

#include "merge_tree_fixture.hpp"
#include "state_test_support.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge_resolve::test {
namespace {

constexpr std::uint16_t kFileConflict = nf::StagedMergeConflict;
constexpr std::uint16_t kResolvedBits = nf::StagedMergeResolved;

const Tree kFilesMine = {{"a", "a mine"}, {"gone", "g mine"}, {"auto", "auto mine"}, {"k", "k mine"}, {"same", "s"}};
const Tree kFilesTheirs = {{"a", "a theirs"}, {"auto", "auto theirs"}, {"k/", ""}, {"k/x", "x theirs"},
                      {"new", "n theirs"}, {"same", "s"}};
// What the merge staged and wrote: conflicts keep the merge's text.
const Tree kFilesStaged = {{"a", "<<< a >>>"}, {"auto", "auto merged"}, {"gone", "g mine"}, {"k", "k mine"},
                      {"new", "n theirs"}, {"same", "s"}};
const Marks kFilesMarks = {{"a", kFileConflict},
                      {"gone", kFileConflict},
                      {"auto", nf::StagedMerge | nf::StagedModify},
                      {"k", kFileConflict},
                      {"new", nf::StagedMerge | nf::StagedAdd}};

class RestoreSelectedTest : public MergeTreeFixture {
 protected:
  // `progress`: the block the restores count into; none: one of their own.
  // `cold`: one tree (the base, the selected side's or the incoming side's),
  // opened afresh, cannot
  // be read: the others are read once through the repository's store, then
  // every read goes through an access whose local store is empty and whose
  // remote answers `refusal`.
  enum class Cold { None, Base, Target, Theirs };
  ResolveResult<void> restore(std::uint8_t side, const std::vector<std::string>& paths,
                              std::shared_ptr<state::RealizeProgress> progress = nullptr, Cold cold = Cold::None,
                              error_set::TransportError refusal = error_set::TransportError::make(
                                  error_set::NotAuthenticated{})) {
    return with_repository<ResolveResult<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<ResolveResult<void>> {
          auto anchors = co_await repository::load_current_anchor_state(*repo);
          EXPECT_TRUE(anchors && anchors->staged);
          SelectedStateRestore run;
          run.repository = file::make_staging_repository(*repo);
          run.staged = anchors->staged;
          run.base = anchors->current;
          run.side = side;
          run.sides.mine.state = anchors->current;
          run.sides.theirs.state = (co_await state::open_state_header(*repo->access, theirs_id)).value();
          run.target = selects_mine(side) ? run.sides.mine.state : run.sides.theirs.state;
          run.tally = std::make_shared<stage::StagingTally>();
          run.touched = std::make_shared<stage::TouchedSet>();
          if (progress) run.progress = progress;
          if (cold != Cold::None) {
            state::SharedState& unread = cold == Cold::Base     ? run.base
                                         : cold == Cold::Theirs ? run.sides.theirs.state
                                                                : run.target;
            const state::Hash32 unread_id = cold == Cold::Base ? mine_id : theirs_id;
            unread = (co_await state::open_state_header(*repo->access, unread_id)).value();
            for (const auto& path : paths) {
              for (const state::SharedState& held : {run.staged, run.base, run.target}) {
                if (held == unread) continue;
                auto found = co_await state::find_node_by_path(*held, *repo->access, path, {});
                if (found && !state::is_no_node(found->node)) {
                  EXPECT_TRUE(co_await state::read_state_node(*held, *repo->access, found->node));
                }
                EXPECT_TRUE(co_await state::walk_path_components(*held, *repo->access, state::ROOT_NODE, path, false));
              }
            }
            auto refusing = std::make_shared<state::StoreAccess>(*run.repository->access);
            refusing->store = vossel::state::test::open_store(dir / "empty-store");
            refusing->connection = nullptr;
            refusing->connection_error = refusal;
            auto staging = std::make_shared<stage::StagingRepository>(*run.repository);
            staging->access = refusing;
            run.repository = staging;
          }
          auto out = co_await working_copy::run_filesystem_operation(
              repo->record->provider,
              [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<ResolveResult<void>> {
                run.operation = std::move(operation);
                co_return co_await restore_paths_to_selected_state(run, paths);
              });
          if (!out || cold != Cold::None) co_return out;
          auto stored = co_await state::store_state(*run.staged, *repo->access);
          EXPECT_TRUE(stored);
          EXPECT_TRUE(co_await repository::store_staged_anchor(*repo, *stored));
          co_return out;
        });
  }
};

TEST_F(RestoreSelectedTest, EachPathTakesTheSidesContentAndRecordsTheResolution) {
  struct Case {
    const char* path;
    std::uint8_t side;
    std::optional<std::string> content;  // on disk afterwards; none: gone
    std::uint16_t flags;                 // staged afterwards
  } cases[] = {
      {"a", 1, "a theirs", kResolvedBits | nf::StagedMergeTheirs | nf::StagedModify},
      {"a", 0, "a mine", kResolvedBits | nf::StagedMergeMine},
      {"a", 2, "a theirs", kResolvedBits | nf::StagedMergeTheirs | nf::StagedModify},
      {"gone", 3, std::nullopt, kResolvedBits | nf::StagedMergeTheirs | nf::StagedDelete},
      {"gone", 0, "g mine", kResolvedBits | nf::StagedMergeMine},
      // Not a conflict: the side is recorded, no resolution.
      {"auto", 1, "auto theirs", nf::StagedMergeTheirs | nf::StagedModify},
      {"auto", 0, "auto mine", nf::StagedMergeMine},
      // Only the incoming side has it: taking mine removes it, and the
      // delete of a node no commit held keeps its add.
      {"new", 0, std::nullopt, nf::StagedMergeMine | nf::StagedDelete | nf::StagedAdd},
      {"new", 1, "n theirs", nf::StagedMergeTheirs | nf::StagedAdd},
      // Not a staged merge at all: neither side nor resolution.
      {"same", 1, "s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " side " + std::to_string(c.side));
    clear_work();
    start_merge(c.side == 0 ? 1 : c.side, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
    for (const char* suffix : {"~mine", "~theirs", "~base"})
      scan::test::put(work / (std::string(c.path) + suffix), "side", false);
    auto done = restore(c.side, {c.path});
    ASSERT_TRUE(done) << done.error().display();
    Tree expected = kFilesStaged;
    if (c.content) {
      expected[c.path] = *c.content;
    } else {
      expected.erase(c.path);
    }
    EXPECT_EQ(disk(), expected);
    EXPECT_EQ(flags_at(c.path) & ~nf::Staged & 0x7ff0, c.flags & ~nf::Staged & 0x7ff0);
  }
}

TEST_F(RestoreSelectedTest, AFileBecomingAFolderIsReplacedOnlyWithoutLocalWork) {
  struct Case {
    const char* name;
    Tree extra;  // written over the merge's working copy
    bool refused;
  } cases[] = {
      {"the local file as the other side left it", {}, false},
      {"the file edited since", {{"k", "k edited"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_work();
    start_merge(1, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
    write_tree(work, c.extra);
    const Tree before = disk();
    auto done = restore(1, {"k"});
    if (c.refused) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is<error_set::LocalModifications>()) << done.error().display();
      EXPECT_EQ(disk(), before);
      EXPECT_EQ(flags_at("k"), kFileConflict);
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(disk().at("k/x"), "x theirs");
    EXPECT_EQ(flags_at("k/x"), nf::StagedMerge | nf::StagedAdd);
    EXPECT_EQ(flags_at("k") & (kResolvedBits | nf::StagedMergeTheirs), kResolvedBits | nf::StagedMergeTheirs);
  }
}

TEST_F(RestoreSelectedTest, AnUntrackedFileWhereTheSideHasAFolderRefuses) {
  start_merge(1, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
  fs::remove(work / "k");
  scan::test::put(work / "k/untracked", "mine alone", false);
  const Tree before = disk();
  auto done = restore(1, {"k"});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<error_set::LocalModifications>()) << done.error().display();
  EXPECT_EQ(disk(), before);
}

// Folders the merge staged that the selected side lacks.
const Tree kFoldersMine = {{"keep", "k"}, {"p/", ""}, {"p/d/", ""}, {"p/d/f", "f mine"}};
const Tree kFoldersTheirs = {{"keep", "k"}};
const Marks kFoldersMarks = {{"p/d", kFileConflict}};

// A folder the side lacks is deleted like a file, and the folders it leaves
// empty go with it; what the user wrote below it still refuses the
// resolution, because the folder would go with everything in it.
TEST_F(RestoreSelectedTest, AFolderTheSideLacksGoesWithTheFoldersItEmptiesUnlessLocalWorkIsBelow) {
  struct Case {
    const char* name;
    Tree extra;  // written over the merge's working copy
    bool refused;
  } cases[] = {
      {"only what the merge wrote", {}, false},
      {"an untracked file below", {{"p/d/mine", "mine alone"}}, true},
      {"a file of the user's named like a side file", {{"p/d/notes~mine", "mine alone"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_work();
    start_merge(1, kFoldersMine, kFoldersTheirs, kFoldersMine, kFoldersMarks, kFoldersMine);
    write_tree(work, c.extra);
    const Tree before = disk();
    auto done = restore(1, {"p/d"});
    if (c.refused) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is<error_set::LocalModifications>()) << done.error().display();
      EXPECT_EQ(disk(), before);
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(disk(), kFoldersTheirs);
    EXPECT_EQ(flags_at("p/d") & nf::StagedDelete, nf::StagedDelete);
    EXPECT_EQ(flags_at("p") & nf::StagedDelete, nf::StagedDelete);
  }
}

// Every write of one resolution, inline or by a folder restore, counts in
// the block the caller shares.
TEST_F(RestoreSelectedTest, WrittenFilesCountInTheCallersBlock) {
  start_merge(1, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
  auto progress = std::make_shared<state::RealizeProgress>();
  auto done = restore(1, {"a", "k"}, progress);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(progress->files_realized.load(), 2u);  // "a" and "k/x"
  EXPECT_EQ(progress->bytes_realized.load(), std::string("a theirs").size() + std::string("x theirs").size());
}

// The log names the flags, the merge action alone and the side's node in
// their debug forms.
TEST_F(RestoreSelectedTest, TheLogNamesFlagsActionAndTheSidesNodeInDebugForm) {
  struct Case {
    const char* path;
    std::uint8_t side;
    std::uint16_t action;
  } cases[] = {
      {"a", 1, nf::StagedModify},
      {"a", 0, 0},  // mine is the base: no action, though the side is marked
      {"new", 1, nf::StagedAdd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " side " + std::to_string(c.side));
    clear_work();
    start_merge(1, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
    vossel::testing::LogCapture log(base::kLogInfo, std::string(stage::kStageLogTarget));
    auto done = restore(c.side, {c.path});
    ASSERT_TRUE(done) << done.error().display();
    const std::string side = c.side == 0 ? "self" : "other";
    EXPECT_TRUE(log.contains("Stage " + std::string(c.path) + " to " + side + " parent revision, node flags NodeFlags("));
    std::size_t actions = 0;
    for (const auto& line : log.lines())
      actions += line.message.ends_with(", merge action: " + state::node_flags_debug(c.action));
    EXPECT_EQ(actions, 1u) << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(log.contains("Stage " + std::string(c.path) + " from " + side + " node Node { flags: NodeFlags("));
  }
}

TEST_F(RestoreSelectedTest, NothingListedOrNothingStagedChangesNothing) {
  start_merge(1, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
  ASSERT_TRUE(restore(1, {}));
  ASSERT_TRUE(restore(1, {"no/such/path"}));
  EXPECT_EQ(disk(), kFilesStaged);
  EXPECT_EQ(flags_at("a"), kFileConflict);
}

// A tree that cannot be read is no tree without the path. The base decides
// the merge action a restore records: taken for absent, a deletion would be
// recorded as nothing. The selected side's tree, taken for absent, would
// have the path deleted from the working copy.
TEST_F(RestoreSelectedTest, ATreeThatCannotBeReadFailsTheRestoreAndTouchesNothing) {
  struct Case {
    const char* name;
    const char* path;
    Cold cold;
    error_set::TransportError refusal;
    bool signed_out;  // else disconnected
  } cases[] = {
      {"base, sign-in refused", "gone", Cold::Base, error_set::TransportError::make(error_set::NotAuthenticated{}),
       true},
      {"base, disconnected", "gone", Cold::Base, error_set::TransportError::make(error_set::Disconnected{}), false},
      {"selected side, disconnected", "a", Cold::Target, error_set::TransportError::make(error_set::Disconnected{}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_work();
    start_merge(1, kFilesMine, kFilesTheirs, kFilesStaged, kFilesMarks, kFilesStaged);
    auto done = restore(1, {c.path}, nullptr, c.cold, c.refusal);
    ASSERT_FALSE(done);
    if (c.signed_out) {
      EXPECT_TRUE(done.error().is<error_set::NotAuthenticated>()) << done.error().display();
    } else {
      EXPECT_TRUE(done.error().is<error_set::Disconnected>()) << done.error().display();
    }
    EXPECT_EQ(disk(), kFilesStaged);
    EXPECT_EQ(flags_at(c.path), kFilesMarks.at(c.path));
  }
}

// Taking mine where the merge staged the incoming side's folder over my
// file: whether the folder is the incoming side's, and may go, is read from
// that side's tree. One that cannot be read is no proof of local work.
TEST_F(RestoreSelectedTest, AnIncomingTreeThatCannotBeReadFailsAReplacementWithTheReadsError) {
  const Tree staged = {{"k/", ""}, {"k/x", "x theirs"}};
  start_merge(1, kFilesMine, kFilesTheirs, staged, {{"k", kFileConflict}}, staged);
  const Tree before = disk();
  auto done = restore(0, {"k"}, nullptr, Cold::Theirs, error_set::TransportError::make(error_set::Disconnected{}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<error_set::Disconnected>()) << done.error().display();
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(flags_at("k"), kFileConflict);
}

}  // namespace
}  // namespace vossel::merge_resolve::test
