// The commit of a merge hands the merge carry back only when the carry
// belongs to that very merge: a carry left by another merge (other
// parents) is cleared and dropped with its log line, so its paths are not
// marked dirty on the new revision.

#include <gtest/gtest.h>

#include <fstream>

#include "diverged_branches_fixture.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::merge_start::carry_at_commit_test {

constexpr const char* kCarryTarget = "vossel_revision::merge_carry";

class MergeCarryAtCommit : public diverged_test::DivergedBranches {
 protected:
  void SetUp() override {
    DivergedBranches::SetUp();
    diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
            {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
    // A local edit of a file the merge leaves alone: only a carry that is
    // applied marks it dirty after the commit.
    std::ofstream(work / "a.txt", std::ios::binary | std::ios::trunc) << "a local edit\n";
  }

  // Whether the staged state now anchored marks a.txt dirty.
  bool carried_path_marked_dirty() {
    const Hash32 staged_id = staged_anchor();
    if (state::is_zero_hash(staged_id)) return false;
    auto staged = call.run(state::open_state_header(*repo->access, staged_id)).value();
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, "a.txt", state::LinkOpener{}));
    if (!found) return false;
    const auto flags = call.run(state::read_state_node(*staged, *repo->access, found->node)).value().flags;
    return (flags & state::node_flags::Dirty) != 0;
  }
};

TEST_F(MergeCarryAtCommit, ACarryOfOtherParentsIsDiscardedAndCleared) {
  Hash32 first{}, second{};
  first[0] = 0x11;
  second[0] = 0x22;
  store_carry(first, second);
  vossel::testing::LogCapture log(base::kLogInfo, kCarryTarget);
  auto merged = merge_feature(/*no_commit=*/false);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->committed);
  EXPECT_TRUE(log.contains(2, "Merge dirty-tracking carry parents " + sync::test::hex_of(first) + " / " +
                                  sync::test::hex_of(second) + " do not match commit parents " +
                                  sync::test::hex_of(main_revision) + " / " + sync::test::hex_of(feature_revision) +
                                  " — discarding"));
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo)));
  EXPECT_FALSE(carried_path_marked_dirty());
}

TEST_F(MergeCarryAtCommit, TheCarryOfThisMergeIsHandedBackAndCleared) {
  store_carry(main_revision, feature_revision);
  vossel::testing::LogCapture log(base::kLogInfo, kCarryTarget);
  auto merged = merge_feature(/*no_commit=*/false);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->committed);
  EXPECT_FALSE(log.contains("discarding"));
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo)));
  EXPECT_TRUE(carried_path_marked_dirty());
}

// A staged state that tracks a dirty path, nothing staged: the merge start
// saves the path with the merge's parents before it merges.
TEST_F(MergeCarryAtCommit, AStartOverDirtyPathsStoresThemWithTheMergesParents) {
  auto staged = call.run(state::open_state_header(*repo->access, main_revision)).value();
  auto found = call.run(state::find_node_by_path(*staged, *repo->access, "a.txt", state::LinkOpener{})).value();
  state::MarkRequest dirty;
  dirty.node = found.node;
  dirty.dirty = state::MarkPart{state::node_flags::DirtyModify, false};
  ASSERT_TRUE(call.run(state::mark_node_and_ancestors(*staged, *repo->access, dirty)));
  staged->mark_dirty();
  const Hash32 staged_id = call.run(state::store_state(*staged, *repo->access)).value();
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, staged_id)));

  vossel::testing::LogCapture log(base::kLogInfo, kCarryTarget);
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(log.contains(2, "Stored merge dirty-tracking carry: 1 paths, parents " + sync::test::hex_of(main_revision) +
                                  " / " + sync::test::hex_of(feature_revision)));
  auto carry = call.run(merge::load_merge_carry(*repo));
  ASSERT_TRUE(carry);
  EXPECT_EQ(carry->dirty_paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(carry->first_parent, main_revision);
  EXPECT_EQ(carry->second_parent, feature_revision);
}

}  // namespace vossel::merge_start::carry_at_commit_test
