/*
 * Checks how a working-copy status is put together from state that is already loaded, for git and
 * for Vossel. The git side gets a hand-built changes slice on a service whose folder does not
 * exist, so a result proves that no git run was needed. The Vossel side gets a plain input struct
 * with callbacks standing for the engine, and a counter shows when the engine is asked. Both sides
 * turn the operation in progress into a pair of revisions for the two sides of a conflict.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/working_copy_status.hpp"

namespace tw2::git_service::test {
namespace {

namespace ops = git::in_progress_ops;

TEST(WorkingCopyStatusAssembly, GitFromTheChangesSliceWithoutGit) {
  auto service = make_service("/nowhere/at/all");  // any git run would fail
  EXPECT_FALSE(git_working_copy_status(*service));  // not loaded: the status read's error text
  git::TreePathRecord r;
  r.path = r.name = "a.psd";
  r.status = NodeStatus::Conflicted;
  r.thumbnail_key = "wc:1_2:a.psd";
  ChangesState changes;
  changes.tree = arena_tree_build_from_paths({r});
  changes.branch = "main";
  changes.is_merging = true;
  changes.in_progress = ops::Merge{"feature", "main", {"a.psd"}};
  service->state().changes.update_if_changed(changes);
  auto status = git_working_copy_status(*service);
  ASSERT_TRUE(status) << status.error();
  // The conflicted file is the only change, and it appears in the conflict metadata instead of the
  // entries. Its thumbnail key is carried over from the tree record.
  EXPECT_TRUE(status->entries.empty());
  EXPECT_EQ(status->conflict_metadata.at("a.psd"), (PathDisplayMetadata{"wc:1_2:a.psd", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(status->conflict_side_revs, (git::ConflictSideRevs{"HEAD", "MERGE_HEAD"}));
  EXPECT_FALSE(status->is_unborn);
  // A rebase swaps the sides: git replays commits on top of the new base, so HEAD is the base and
  // REBASE_HEAD the commit being applied.
  EXPECT_EQ(in_progress_source_ref(ops::Rebase{}), (git::ConflictSideRevs{"REBASE_HEAD", "HEAD"}));
  // Undoing a commit brings back the state before it, so the other side is the parent of
  // REVERT_HEAD.
  EXPECT_EQ(in_progress_source_ref(ops::Revert{}), (git::ConflictSideRevs{"HEAD", "REVERT_HEAD~1"}));
  EXPECT_EQ(in_progress_source_ref(ops::None{}), std::nullopt);
}

TEST(WorkingCopyStatusAssembly, VosselFromItsSlicesAndTheEngine) {
  int engine_calls = 0;
  VosselStatusInputs inputs;
  inputs.backend_status = [&]() -> std::optional<VosselStatusInputs::RevisionStatus> {
    ++engine_calls;
    return VosselStatusInputs::RevisionStatus{"5", "7", "9"};
  };
  // Gives "r9" for "9", which makes it visible below that the conflict side is the plain id from
  // the status and not this text.
  inputs.backend_revision_info = [](const std::string& rev) -> std::optional<std::string> { return "r" + rev; };
  // Nothing in progress: no engine call.
  auto idle = vossel_working_copy_status(inputs);
  EXPECT_TRUE(std::holds_alternative<ops::None>(idle.in_progress));
  EXPECT_EQ(engine_calls, 0);

  git::TreePathRecord renamed;
  renamed.path = renamed.name = "moved.txt";
  // No earlier path is set on this record, so the entry's "from" falls back to the file's own
  // path.
  renamed.status = NodeStatus::Renamed;
  inputs.tree = arena_tree_build_from_paths({renamed});
  inputs.branch_info = VosselStatusInputs::BranchInfo{"main", false, true};
  inputs.active_op = [] { return std::optional(VosselStatusInputs::ActiveOp{2, {}, {}}); };
  auto syncing = vossel_working_copy_status(inputs);
  // The merge's source is the branch name with "origin/" before it: "main" gives "origin/main".
  EXPECT_EQ(syncing.in_progress, git::InProgressOp(ops::Merge{"origin/main", "main", {}}));
  EXPECT_TRUE(syncing.is_merging);
  EXPECT_TRUE(syncing.needs_sync);
  ASSERT_EQ(syncing.entries.size(), 1u);
  EXPECT_EQ(syncing.entries[0].worktree_status.from, "moved.txt");
  EXPECT_EQ(syncing.conflict_side_revs, (git::ConflictSideRevs{"HEAD", "9"}));
  // Without branch information the source becomes the fixed word "remote" and the target stays
  // empty, but the operation still counts as a merge.
  inputs.branch_info.reset();
  EXPECT_EQ(vossel_working_copy_status(inputs).in_progress, git::InProgressOp(ops::Merge{"remote", "", {}}));
}

TEST(WorkingCopyStatusAssembly, VosselStaleConflictsStillAskTheEngineForTheirSide) {
  int engine_calls = 0;
  VosselStatusInputs inputs;
  inputs.backend_status = [&]() -> std::optional<VosselStatusInputs::RevisionStatus> {
    ++engine_calls;
    return VosselStatusInputs::RevisionStatus{"5", "7", "9"};
  };
  git::TreePathRecord conflicted;
  conflicted.path = conflicted.name = "a.psd";
  // A conflict with no active operation is reported as Stale with the conflicted paths, and
  // is_merging stays false.
  conflicted.status = NodeStatus::Conflicted;
  inputs.tree = arena_tree_build_from_paths({conflicted});
  const auto stale = vossel_working_copy_status(inputs);
  EXPECT_EQ(stale.in_progress, git::InProgressOp(ops::Stale{{"a.psd"}}));
  EXPECT_FALSE(stale.is_merging);
  // One engine call, against none in the idle case: the conflict alone makes the status need the
  // other side's revision.
  EXPECT_EQ(engine_calls, 1);
  EXPECT_EQ(stale.conflict_side_revs, (git::ConflictSideRevs{"HEAD", "9"}));
}

}  // namespace
}  // namespace tw2::git_service::test
