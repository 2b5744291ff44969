// The merge start on real diverged branches: a conflict leaves the engine
// merging and commits nothing; a clean merge is committed by the merge
// commit operation.

#include "change_fixture.hpp"
#include "resolve_fixture.hpp"
#include "tw2/vossel/change_branch.hpp"

namespace tw2::vossel::change_test {
namespace {

struct MergeStart : resolve_test::ConflictRepository {
  MergeStart() { service.source_head = std::string(64, 'f'); }
  FakeService service{work};
};

TEST_F(MergeStart, AConflictLeavesTheMergeInProgressWithoutACommit) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  bool committed = false;
  auto outcome = backend_merge_start(service, LogScope{}, "feature",
                                     [&](VosselServiceHooks&, const LogScope&) -> std::expected<void, vcs::VcsError> {
                                       committed = true;
                                       return {};
                                     });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, MergeStartOutcome::Conflicts);
  EXPECT_FALSE(committed);
  ASSERT_TRUE(service.active.has_value());
  EXPECT_EQ(service.active->kind, ActiveOperation::Kind::Merge);
  EXPECT_EQ(service.active->first, "feature");
  EXPECT_EQ(service.live_guards.load(), 0);
  auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->merge_in_progress);
}

TEST_F(MergeStart, ACleanMergeIsCommittedByTheMergeCommit) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  auto outcome = backend_merge_start(service, LogScope{}, "feature", merge_commit_step(queries));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, MergeStartOutcome::MergedAndCommitted);
  EXPECT_EQ(read("b.txt"), "feature\n");
  EXPECT_EQ(read("c.txt"), "main\n");
  EXPECT_FALSE(service.active.has_value());
  auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->merge_in_progress);
}

}  // namespace
}  // namespace tw2::vossel::change_test
