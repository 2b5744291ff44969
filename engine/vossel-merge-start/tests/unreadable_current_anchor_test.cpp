// A current anchor that cannot be read fails the merge and the abort: it is
// never taken for an empty current state, so nothing is merged against an
// empty tree and nothing is restored to one; an unresolve names the state it
// could not read.

#include <gtest/gtest.h>

#include "diverged_branches_fixture.hpp"
#include "vossel/file_calls/conflict_resolution.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_resolution.hpp"
#include "vossel/merge/merge_services.hpp"
#include "forwarding_mutable_storage.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/repository/repository_metadata.hpp"

namespace vossel::merge_start::unreadable_anchor_test {

using mutable_store::testing::OneKeyUnreadable;

class UnreadableCurrentAnchor : public diverged_test::DivergedBranches {
 protected:
  // From here on the repository's reads of "anchor-current" fail.
  void break_current_anchor() {
    const auto key = repository::derive_mutable_store_key(repository::kCurrentAnchorRecord, repo->ids.instance);
    auto& store = repo->record->stores.mutable_store;
    store = std::make_shared<OneKeyUnreadable>(store, key.key);
  }
};

TEST_F(UnreadableCurrentAnchor, TheMergeFailsAndWritesNothing) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}, {"c.txt", "c\n"}});
  const auto before = disk();
  break_current_anchor();
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().display().find("bucket file unreadable"), std::string::npos) << merged.error().display();
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(disk(), before);
}

TEST_F(UnreadableCurrentAnchor, TheAbortFailsAndLeavesTheMergeAndTheWorkingCopy) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  const Hash32 staged = staged_anchor();
  const auto during = disk();
  break_current_anchor();
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_FALSE(aborted);
  EXPECT_NE(aborted.error().display().find("bucket file unreadable"), std::string::npos) << aborted.error().display();
  EXPECT_EQ(staged_anchor(), staged);
  EXPECT_EQ(disk(), during);
}

// The failure names the unreadable current state as the step it stopped at.
void expect_fails_on_the_current_state(const std::string& message) {
  EXPECT_NE(message.find("deserializing current and staged state"), std::string::npos) << message;
  EXPECT_NE(message.find("bucket file unreadable"), std::string::npos) << message;
}

TEST_F(UnreadableCurrentAnchor, TheUnresolveFailsOnTheCurrentState) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "mine\n"}}, {{"a.txt", "theirs\n"}});
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  const Hash32 staged = staged_anchor();
  break_current_anchor();
  auto back = call.run(merge_unresolve(*repo, {"a.txt"}));
  ASSERT_FALSE(back);
  const std::string message = back.error().display();
  expect_fails_on_the_current_state(message);
  EXPECT_EQ(staged_anchor(), staged);
}

// The cherry-pick and revert unresolve take the same first step: the
// unreadable current state is named before any merge kind is compared.
TEST_F(UnreadableCurrentAnchor, ThePickUnresolvesFailOnTheCurrentState) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "mine\n"}}, {{"a.txt", "theirs\n"}});
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  const Hash32 staged = staged_anchor();
  break_current_anchor();
  for (const merge::MergeType kind : {merge::MergeType::CherryPick, merge::MergeType::Revert}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto back = call.run(merge::unresolve_merge_conflicts(*repo, {"a.txt"}, kind));
    ASSERT_FALSE(back);
    const std::string message = back.error().display();
    expect_fails_on_the_current_state(message);
    EXPECT_EQ(staged_anchor(), staged);
  }
}

// Resolving by hand takes the same first step, for every merge kind.
TEST_F(UnreadableCurrentAnchor, TheResolvesFailOnTheCurrentState) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "mine\n"}}, {{"a.txt", "theirs\n"}});
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  const Hash32 staged = staged_anchor();
  break_current_anchor();
  auto resolved = call.run(merge_resolve(*repo, {"a.txt"}));
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().display().find("deserializing current and staged state"), std::string::npos)
      << resolved.error().display();
  for (const merge::MergeType kind : {merge::MergeType::CherryPick, merge::MergeType::Revert}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto picked = call.run(file::resolve_merge_conflicts(*repo, {"a.txt"}, kind));
    ASSERT_FALSE(picked);
    const std::string message = picked.error().display();
    expect_fails_on_the_current_state(message);
  }
  EXPECT_EQ(staged_anchor(), staged);
}

}  // namespace vossel::merge_start::unreadable_anchor_test
