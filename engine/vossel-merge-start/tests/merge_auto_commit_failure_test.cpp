// A clean merge whose automatic commit fails reports the commit's error
// under the merge's own context and leaves the staged merge in place, to be
// committed or aborted later.

#include <gtest/gtest.h>

#include "diverged_branches_fixture.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_start::auto_commit_failure_test {

using sync::test::files;
using sync::test::kMain;

class MergeAutoCommitFailure : public diverged_test::DivergedBranches {};

TEST_F(MergeAutoCommitFailure, TheCommitsErrorIsReturnedAndTheStagedMergeStays) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // Another instance moved main on meanwhile: the commit refuses.
  const Hash32 elsewhere = commit(files({{"a.txt", "a3\n"}, {"b.txt", "b\n"}}), main_revision, kMain);
  set_local_latest(elsewhere, kMain);

  auto merged = merge_feature(/*no_commit=*/false);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<error_set::BranchAdvanced>()) << merged.error().display();
  EXPECT_TRUE(vossel::testing::has_context(merged.error(), "auto-committing merge")) << merged.error().display();

  const Hash32 staged_id = staged_anchor();
  ASSERT_NE(staged_id, Hash32{});
  auto staged = call.run(state::open_state_header(*repo->access, staged_id));
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(merge::merge_kind_of_state(**staged), merge::MergeKind::Merge);
  EXPECT_EQ((*staged)->header().base_state, main_revision);
  EXPECT_EQ((*staged)->header().second_state, feature_revision);
  EXPECT_EQ(anchor().revision, main_revision);

  // The merge stays to be ended: the abort takes it back.
  ASSERT_TRUE(call.run(merge_abort(*repo)));
  EXPECT_EQ(staged_anchor(), Hash32{});
}

}  // namespace vossel::merge_start::auto_commit_failure_test
