/*
 * Checks that the working copy status is put together from the loaded state slices, and that the
 * engine is asked for its status only while an operation is in progress. The fake provider counts
 * the status calls and fails them, so a test sees both whether the engine was asked and what
 * remains of the answer when it cannot reply.
 */
#include "tw2/vossel_service/working_copy_status.hpp"

#include "loads_fixture.hpp"

namespace tw2::vossel_service {
namespace {

using git::WorkingCopyFileStatus;
namespace ops = git::in_progress_ops;

// A project on branch "main" whose local head lies elsewhere, with one
// modified file, whose engine status call fails.
struct StatusFixture : ::testing::Test {
  StatusFixture() {
    VosselBranchInfo branch;
    branch.name = "main";
    // This flag is what the first test expects to come back as needs_sync.
    branch.has_local_head_elsewhere = true;
    service.state().current_branch.update_if_changed(branch);
    std::vector<git::TreePathRecord> records(1);
    records[0].path = "a.txt";
    records[0].name = "a.txt";
    records[0].status = WorkingCopyFileStatus::Kind::Modified;
    ChangesState changes;
    changes.tree = git_service::arena_tree_build_from_paths(records);
    service.state().changes.update_if_changed(changes);
    // The failure is set for every test of the fixture; where no call is expected, the count of
    // zero is the proof.
    provider.status_error = vcs::VcsError::internal("status failed");
  }
  VosselService service{std::make_shared<VosselState>("/p"), nullptr};
  test::FakeProvider provider;
};

TEST_F(StatusFixture, NothingInProgressIsAnsweredFromTheSlicesWithoutTheEngine) {
  const auto status = vossel_working_copy_status(service, provider);
  EXPECT_EQ(provider.status_calls, 0);
  EXPECT_EQ(status.branch, std::optional<std::string>("main"));
  EXPECT_TRUE(status.needs_sync);
  EXPECT_TRUE(std::holds_alternative<ops::None>(status.in_progress));
  EXPECT_FALSE(status.is_merging);
  EXPECT_FALSE(status.conflict_side_revs);
  ASSERT_EQ(status.entries.size(), 1u);
  EXPECT_EQ(status.entries[0].path, "a.txt");
  EXPECT_EQ(status.entries[0].worktree_status.kind, WorkingCopyFileStatus::Kind::Modified);
}

TEST_F(StatusFixture, AFailedEngineStatusOnlyLeavesOutTheSideRevisions) {
  // The active operation makes the difference to the test above: the call count goes from 0 to 1.
  service.set_active_op(ActiveOp{ActiveOp::Kind::Merge, "feature", "main"});
  const auto status = vossel_working_copy_status(service, provider);
  EXPECT_EQ(provider.status_calls, 1);
  // The merge and its source branch come from the active operation, so they survive the failed
  // engine call.
  const auto* merge = std::get_if<ops::Merge>(&status.in_progress);
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->source_branch, "feature");
  EXPECT_TRUE(status.is_merging);
  EXPECT_FALSE(status.conflict_side_revs);
}

// With no slice loaded the result equals a default-constructed status, and the engine is not asked
// to fill the gap.
TEST(VosselWorkingCopyStatus, SlicesNotLoadedGiveAnEmptyStatus) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  test::FakeProvider provider;
  const auto status = vossel_working_copy_status(service, provider);
  EXPECT_EQ(status, git_service::ProjectWorkingCopyStatus{});
  EXPECT_EQ(provider.status_calls, 0);
}

}  // namespace
}  // namespace tw2::vossel_service
