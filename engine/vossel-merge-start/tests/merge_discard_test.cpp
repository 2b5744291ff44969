// Discarding a merge in progress on a real instance: side files, dry runs,
// the merge carry and the log line of the reverting change count.

#include <gtest/gtest.h>

#include <fstream>

#include "diverged_branches_fixture.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::merge_start::discard_test {

// Stages a conflicted merge, discards it through one of three entry points (merge_abort,
// discard_merge_state or the pick variant) and looks at what is left. The evidence comes from the
// files on disk, the staged anchor, the events numbered 17 and 18, the log and the stored carry.
// Tests about the carry must store it after the merge has been staged and before the discard, with
// the merge's own two parents. A zero anchor means that no merge is staged any more.
class MergeDiscard : public diverged_test::DivergedBranches {
 protected:
  // The second line of t.txt changes on both sides, which gives the conflict. new.txt exists on
  // feature alone, so the merge adds it. keep.txt and a.txt are equal in all three revisions, so
  // the merge has no reason to touch them.
  void conflicted_merge() {
    diverge({{"t.txt", "one\ntwo\nthree\n"}, {"keep.txt", "k\n"}, {"a.txt", "a\n"}},
            {{"t.txt", "one\ntwo main\nthree\n"}, {"keep.txt", "k\n"}, {"a.txt", "a\n"}},
            {{"t.txt", "one\ntwo feature\nthree\n"}, {"keep.txt", "k\n"}, {"a.txt", "a\n"}, {"new.txt", "n\n"}});
    auto merged = merge_feature(/*no_commit=*/true);
    ASSERT_TRUE(merged) << merged.error().display();
    ASSERT_TRUE(merged->conflicts);
  }
  bool marked_dirty(const char* path) {
    const Hash32 staged_id = staged_anchor();
    if (state::is_zero_hash(staged_id)) return false;
    auto staged = call.run(state::open_state_header(*repo->access, staged_id)).value();
    // A state that still counts as a merge gives false even if the path is dirty. A true result
    // therefore also proves that the merge was replaced by an ordinary staged state.
    if (merge::merge_kind_of_state(*staged) != MergeKind::None) return false;
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{}));
    if (!found) return false;
    const auto flags = call.run(state::read_state_node(*staged, *repo->access, found->node)).value().flags;
    return (flags & state::node_flags::Dirty) != 0;
  }
  // Replaces the whole file but creates no folders, so a nested path needs its parent folder
  // first.
  void write(const std::string& path, const std::string& text) {
    std::ofstream(work / path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(MergeDiscard, SideFilesOfChangedPathsGoAndOthersStay) {
  conflicted_merge();
  for (const char* side : {"~mine", "~theirs", "~base"}) write(std::string("t.txt") + side, "side\n");
  // The merge did not change keep.txt, so a file with a matching suffix beside it belongs to the
  // user and must survive.
  write("keep.txt~mine", "stray\n");
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  for (const char* side : {"~mine", "~theirs", "~base"})
    EXPECT_FALSE(std::filesystem::exists(work / (std::string("t.txt") + side))) << side;
  EXPECT_TRUE(std::filesystem::exists(work / "keep.txt~mine"));
  // The whole file is compared in binary mode, so a leftover conflict marker or a changed line
  // ending would show.
  std::ifstream in(work / "t.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo main\nthree\n");
  EXPECT_FALSE(std::filesystem::exists(work / "new.txt"));
}

TEST_F(MergeDiscard, ADryRunLeavesTheFilesButClearsTheAnchorAndHandsTheCarryBack) {
  conflicted_merge();
  store_carry(main_revision, feature_revision);
  write("t.txt~mine", "side\n");
  call.context->dry_run = true;
  auto aborted = call.run(merge_abort(*repo));
  // The tests' calls share this context, so the switch is cleared before the checks below run
  // further calls.
  call.context->dry_run = false;
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_TRUE(std::filesystem::exists(work / "t.txt~mine"));
  EXPECT_TRUE(std::filesystem::exists(work / "new.txt"));
  EXPECT_EQ(events_of<MergeAbortEventData>(17).size(), 1u);
  EXPECT_EQ(events_of<std::uint32_t>(18).size(), 1u);
  // A dry run holds back file changes only: the anchor now names an ordinary state with the
  // carried path marked, and the events have gone out once each.
  EXPECT_TRUE(marked_dirty("a.txt"));
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo)));
}

TEST_F(MergeDiscard, TheCarryIsHandedBackAndCleared) {
  conflicted_merge();
  store_carry(main_revision, feature_revision);
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  // a.txt is the same in all revisions and was not edited on disk, so its mark can come only from
  // the carry.
  EXPECT_TRUE(marked_dirty("a.txt"));
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo)));
}

TEST_F(MergeDiscard, TheCarryIsHandedBackByThePickEntryToo) {
  conflicted_merge();
  store_carry(main_revision, feature_revision);
  auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
  // The discard below asks for a cherry-pick, so the staged merge is relabelled first. The marks
  // change just the state in memory; it has to be stored again and the anchor moved to the new
  // hash.
  merge::mark_cherry_pick(*staged);
  merge::mark_merge_conflicts(*staged);
  const Hash32 picked = call.run(state::store_state(*staged, *repo->access)).value();
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, picked)));
  auto aborted = call.run(discard_merge_state_for_pick(*repo, MergeKind::CherryPick));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_TRUE(marked_dirty("a.txt"));
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo)));
}

TEST_F(MergeDiscard, AnUnreadableCarryIsOnlyLogged) {
  conflicted_merge();
  Hash32 missing{};
  // No blob is stored under this hash, so the key exists but leads nowhere. Losing the carry must
  // not block the abort, which still clears the anchor.
  missing[0] = 0xEE;
  mutable_store::Value32 value{};
  std::copy(missing.begin(), missing.end(), value.begin());
  ASSERT_TRUE(call.run(repo->record->stores.mutable_store->store(repo->id(), merge::merge_carry_key(), value, 0)));
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::merge_carry");
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_TRUE(log.contains(2, "Merge dirty-tracking blob " + sync::test::hex_of(missing) + " not readable, ignoring"));
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(MergeDiscard, AMergeEqualToTheCurrentStateRevertsNothing) {
  conflicted_merge();
  auto current = call.run(state::open_state_header(*repo->access, main_revision)).value();
  // The tree stays main's own, and the recorded source alone makes this state count as a merge.
  // Comparing it with the current revision thus gives 0 changes, and the discard still sends both
  // events and clears the anchor.
  merge::set_merge_source_id(*current, feature_revision);
  current->mark_dirty();
  const Hash32 same = call.run(state::store_state(*current, *repo->access)).value();
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, same)));
  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  auto aborted = call.run(discard_merge_state(*repo, MergeKind::Merge));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_TRUE(log.contains(2, "Merge abort found 0 changes to revert"));
  EXPECT_EQ(events_of<MergeAbortEventData>(17).size(), 1u);
  EXPECT_EQ(events_of<std::uint32_t>(18).size(), 1u);
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(MergeDiscard, NoMergeSendsNoEventAndChangesNothing) {
  conflicted_merge();
  // Clearing the anchor by hand leaves the merge's files on disk. The refused discard must not
  // revert them, which the comparison of the disk before and after shows.
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, Hash32{})));
  const auto before = disk();
  auto refused = call.run(discard_merge_state(*repo, MergeKind::Merge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "No merge is in progress");
  EXPECT_TRUE(events_of<MergeAbortEventData>(17).empty());
  EXPECT_EQ(disk(), before);
}

TEST_F(MergeDiscard, AFailedRealizationKeepsTheMergeAndASecondAbortFinishesIt) {
  conflicted_merge();
  const Hash32 merged = staged_anchor();
  // A folder where the merge's new file was: the abort cannot remove it.
  std::filesystem::remove(work / "new.txt");
  // The folder is not empty, so removing it as if it were the merge's file fails.
  std::filesystem::create_directories(work / "new.txt" / "inner");
  write("new.txt/inner/x", "x\n");
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_FALSE(aborted);
  // Searching from position 0 makes this a prefix check; the rest of the text depends on the
  // underlying error.
  EXPECT_EQ(aborted.error().display().rfind("realizing abort changes: ", 0), 0u) << aborted.error().display();
  // The anchor must outlive a failed write-back, because the second abort finds the merge through
  // it.
  EXPECT_EQ(staged_anchor(), merged);
  // The count went out before the write-back failed.
  EXPECT_EQ(events_of<std::uint32_t>(18).size(), 1u);
  // With the obstacle gone new.txt is missing altogether, and the repeated abort accepts that as
  // already reverted.
  std::filesystem::remove_all(work / "new.txt");
  auto again = call.run(merge_abort(*repo));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(staged_anchor(), Hash32{});
}

}  // namespace vossel::merge_start::discard_test
