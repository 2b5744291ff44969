// End to end on a real instance: two branches diverge from one revision;
// merging one into the other commits a clean result at once, stops at
// conflicts, and an abort takes the working copy and the staged state back.

#include <gtest/gtest.h>

#include "diverged_branches_fixture.hpp"
#include "sync_fixture.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/merge_start/link_visit.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_calls.hpp"
#include "vossel/merge_start/graft.hpp"
#include "vossel/merge_start/link_conflict_path.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/merge_start/merge_resolution.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/conflict_resolution.hpp"
#include "vossel/file_calls/resolve_call.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::merge_start {
namespace {

using sync::test::files;
using sync::test::kFeature;
using sync::test::kMain;
using sync::test::Tree;

// Tests built on this drive one merge between two branches and then compare three kinds of
// evidence: file contents through `read` and `disk()`, the current and staged anchors, and the
// recorded events. The members not declared here, such as `diverge`, `call`, `repo`, `work` and
// the three revision ids, come from the base classes, so a test must call `diverge` or build the
// revisions itself before it merges.
class MergeStartTest : public diverged_test::DivergedBranches {
 protected:
  // With the default `false` a merge without conflicts is committed at once, so a test that wants
  // to inspect or abort a clean merge has to pass `true`. The result may hold an error, which is
  // why callers assert on it before they dereference it.
  MergeResult<MergeStartOutcome> merge(bool no_commit = false) { return merge_feature(no_commit); }

  // Binary mode returns NUL bytes and line ends as they are on disk. A file that cannot be opened
  // yields an empty string, the same as an empty file, so tests that care about absence ask
  // `std::filesystem::exists` instead.
  std::string read(const std::string& path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MergeStartTest, CleanMergeCommitsBothSidesFiles) {
  // The three maps are the common base, main and feature. Main alone changes a.txt, and feature
  // alone changes b.txt and adds c/new.txt, so no path is changed on both sides and the merge has
  // nothing to stop at.
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a on main\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b on feature\n"}, {"c/new.txt", "new\n"}});
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->committed);
  EXPECT_FALSE(merged->conflicts);
  EXPECT_EQ(read("a.txt"), "a on main\n");
  EXPECT_EQ(read("b.txt"), "b on feature\n");
  EXPECT_EQ(read("c/new.txt"), "new\n");
  // The commit is the new current revision with both parents.
  EXPECT_EQ(anchor().revision, merged->id);
  // The order of the parents matters: `base_state` is the revision of the branch merged into,
  // `second_state` that of the branch merged from. The header must also have lost its in-progress
  // mark, or the commit itself would count as an unfinished merge.
  auto header = call.run(state::open_state_header(*repo->access, merged->id)).value()->header();
  EXPECT_EQ(header.base_state, main_revision);
  EXPECT_EQ(header.second_state, feature_revision);
  EXPECT_FALSE(merge::is_merge_in_progress(header));
  EXPECT_EQ(events_of<MergeStartedEventData>(kMergeStartedEvent).size(), 1u);
  EXPECT_EQ(events_of<MergeConflictEventData>(kMergeConflictEvent).size(), 0u);
}

TEST_F(MergeStartTest, NoCommitLeavesTheMergeStagedAndRefusesASecondStart) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // The clean result stays staged: the staged anchor names it while the current anchor still names
  // main's revision. Its header already holds both parents and the merge kind, which is what a
  // later commit or abort works from.
  auto merged = merge(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->committed);
  EXPECT_EQ(staged_anchor(), merged->id);
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  EXPECT_EQ(merge::merge_kind_of_state(*staged), merge::MergeKind::Merge);
  EXPECT_EQ(staged->header().base_state, main_revision);
  EXPECT_EQ(staged->header().second_state, feature_revision);
  EXPECT_EQ(anchor().revision, main_revision);

  // The merged nodes are staged, so the carry's check refuses first.
  auto again = merge();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "storing merge dirty-tracking carry: Cannot merge with staged state");
  // The second start above stops at an earlier check with another message, so it never shows this
  // one. Calling the function directly proves that the staged merge is also recognised by its
  // header.
  auto busy = call.run(ensure_no_merge_in_progress(*repo));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "A merge is already in progress");
}

TEST_F(MergeStartTest, ConflictsStopTheMergeAndAbortRestoresEverything) {
  // The explicit length 5 is needed because each binary text begins with a NUL: built from the
  // pointer alone, the string would end there and be empty on all three sides, leaving nothing to
  // conflict. With it the contents are one NUL and four letters.
  const std::map<std::string, std::string> on_main{
      {"t.txt", "one\ntwo main\nthree\n"}, {"bin.dat", std::string("\0main", 5)}, {"keep.txt", "k\n"}};
  diverge({{"t.txt", "one\ntwo\nthree\n"}, {"bin.dat", std::string("\0base", 5)}, {"keep.txt", "k\n"}}, on_main,
          {{"t.txt", "one\ntwo feature\nthree\n"}, {"bin.dat", std::string("\0feat", 5)}, {"keep.txt", "k\n"}});
  // Taken after `diverge` has checked main out and before the merge writes. Comparing the whole
  // snapshot after the abort covers more than the conflicted files: a leftover side file such as
  // bin.dat~theirs would also make it differ.
  const auto before = disk();
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->conflicts);
  EXPECT_FALSE(merged->committed);
  std::vector<std::string> reported;
  // The paths are sorted before the comparison because the test fixes which conflicts are
  // reported, not the order of their events. keep.txt is equal on the three sides and must not
  // appear.
  for (const auto* e : events_of<MergeConflictEventData>(kMergeConflictEvent)) reported.push_back(e->path);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"bin.dat", "t.txt"}));
  auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
  EXPECT_TRUE(merge::has_merge_conflicts(*staged));
  EXPECT_TRUE(std::filesystem::exists(work / "bin.dat~theirs"));

  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, main_revision);
  // `events_of` hands out pointers, and the null check has to stand before the value is read. An
  // abort of a branch merge sends exactly one such event, and here its count is 0.
  const auto done = events_of<std::uint32_t>(18);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_NE(done[0], nullptr) << "the abort's count event carries a value";
  EXPECT_EQ(*done[0], 0u);

  // The first abort set the staged anchor back to the zero hash, so a second one finds nothing to
  // discard. It has to fail with its own message rather than succeed quietly.
  auto none = call.run(merge_abort(*repo));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().display().find("No merge is in progress"), std::string::npos);
}

// A cherry-pick's abort refuses the revert's entry and discards through its
// own, with the cherry-pick's events only.
TEST_F(MergeStartTest, APickAbortDiscardsItsOwnKindOnly) {
  // Both branches change line two of t.txt, which gives the conflict that keeps the merge staged.
  // new.txt exists on feature only, so the abort also has a file to remove, not just one to write
  // back.
  diverge({{"t.txt", "one\ntwo\nthree\n"}, {"keep.txt", "k\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}, {"keep.txt", "k\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}, {"keep.txt", "k\n"}, {"new.txt", "n\n"}});
  const auto before = disk();
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
  // The staged branch merge is turned into a cherry-pick by hand: open the state, mark it, store
  // it under a new id and move the staged anchor there. The id before the change is kept to prove
  // that the store really wrote another state; with equal ids the rest would still be testing a
  // plain merge.
  const Hash32 merged_id = staged_anchor();
  merge::mark_cherry_pick(*staged);
  merge::mark_merge_conflicts(*staged);  // marks the header changed: the store writes it anew
  const Hash32 picked = call.run(state::store_state(*staged, *repo->access)).value();
  ASSERT_NE(picked, merged_id);
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, picked)));
  const auto on_disk = disk();

  // The wrong kind is tried first, while there is still a staged state to refuse. The refusal must
  // come before any effect: the files, the anchor and the revert's event 57 are all checked to be
  // untouched.
  auto refused = call.run(discard_merge_state_for_pick(*repo, MergeKind::Revert));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid merge type");
  EXPECT_EQ(disk(), on_disk);
  EXPECT_EQ(staged_anchor(), picked);
  EXPECT_TRUE(events_of<MergeAbortEventData>(57).empty());

  auto aborted = call.run(discard_merge_state_for_pick(*repo, MergeKind::CherryPick));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  // Each kind reports its abort under its own numbers. The cherry-pick sends 48 at the start, with
  // the staged and current ids, and 49 with the count; the branch merge's 17 and 18 must stay
  // silent. The start event carries `picked`, the id that was anchored when the abort began.
  const auto started = events_of<MergeAbortEventData>(48);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_NE(started[0], nullptr);
  EXPECT_EQ(started[0]->staged, picked);
  EXPECT_EQ(started[0]->current, main_revision);
  EXPECT_EQ(events_of<std::uint32_t>(49).size(), 1u);
  EXPECT_TRUE(events_of<MergeAbortEventData>(17).empty());
  EXPECT_TRUE(events_of<std::uint32_t>(18).empty());
}

// What the watched file held when an abort's counted-changes event (49, 58
// or 18) was sent: the event filter runs on the sending thread.
std::filesystem::path abort_watched_file;
// Unset means that no counted-changes event arrived, which differs from a file that was read and
// found empty. The filter receives nothing but the event, so the path to read and the content
// found pass through these two variables.
std::optional<std::string> content_when_counted;
// Reading happens inside the filter call, so the stored text is what the file held at that moment
// and not what it holds once the abort has returned. A further counted event would overwrite the
// text. The return value is true for each event, matching or not.
bool note_content_when_counted(const storage::EngineEvent& event) {
  if (event.kind == 18 || event.kind == 49 || event.kind == 58) {
    std::ifstream in(abort_watched_file, std::ios::binary);
    content_when_counted = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return true;
}

// The abort reports the counted changes before it writes any of them back.
TEST_F(MergeStartTest, AbortsReportTheirCountedChangesBeforeTheWriteBack) {
  diverge({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}});
  struct Case {
    MergeKind kind;
    std::uint32_t counted;
  };
  // The three rounds share one working copy, and each merge starts from what the abort before it
  // restored. A round that leaves files or a staged state behind therefore also breaks the next
  // one; the trace names the round by its event number.
  for (const Case c : {Case{MergeKind::Merge, 18}, Case{MergeKind::CherryPick, 49}, Case{MergeKind::Revert, 58}}) {
    SCOPED_TRACE(c.counted);
    auto merged = merge();
    ASSERT_TRUE(merged) << merged.error().display();
    ASSERT_TRUE(merged->conflicts);
    // A branch merge is already of the right kind. For the other two the staged state is marked
    // again, stored and anchored, since `discard_merge_state` refuses a kind that does not match
    // the staged one.
    if (c.kind != MergeKind::Merge) {
      auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
      if (c.kind == MergeKind::CherryPick)
        merge::mark_cherry_pick(*staged);
      else
        merge::mark_revert(*staged);
      merge::mark_merge_conflicts(*staged);
      const Hash32 picked = call.run(state::store_state(*staged, *repo->access)).value();
      ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, picked)));
    }
    const std::string conflicted = read("t.txt");
    // The check on the order only means something if the conflicted text differs from the restored
    // one. Were they equal, the content seen by the filter could not tell before from after.
    ASSERT_NE(conflicted, "one\ntwo main\nthree\n");
    abort_watched_file = work / "t.txt";
    // Without the reset, a round that sends no event could pass on the text left by the round
    // before it.
    content_when_counted.reset();
    call.context->event_filter = note_content_when_counted;
    auto aborted = call.run(discard_merge_state(*repo, c.kind));
    // The filter is taken out before the assertion, because a failing ASSERT leaves the test body
    // at once and would leave the filter installed on the context.
    call.context->event_filter = nullptr;
    ASSERT_TRUE(aborted) << aborted.error().display();
    EXPECT_EQ(content_when_counted, std::optional<std::string>(conflicted));
    EXPECT_EQ(read("t.txt"), "one\ntwo main\nthree\n");
  }
}

// A path the merge removes, and one its abort removes again, loses its
// modified-time record, on disk too: a file later put there is never taken
// as unchanged by the time of the one removed.
TEST_F(MergeStartTest, PathsTheMergeAndItsAbortRemoveLoseTheirModifiedTimeRecords) {
  // gone.txt is missing on feature only, so the merge removes it; new.txt is on feature only, so
  // the merge adds it and the abort removes it. a.txt, changed on main, is the path that is kept
  // throughout and serves as the control.
  diverge({{"a.txt", "a\n"}, {"gone.txt", "g\n"}}, {{"a.txt", "a main\n"}, {"gone.txt", "g\n"}},
          {{"a.txt", "a\n"}, {"new.txt", "n\n"}});
  ASSERT_TRUE(repo->modified_time_table);
  const auto records_folder = repo->access_guard->canonical_folder / "records";
  // Puts a made-up time of 1234 into the table held in memory and then writes the table out, so
  // that both places hold a record that can be lost. Without the write, the check on disk would
  // succeed with nothing having been removed.
  auto seed = [&](const char* path) {
    repo->modified_time_table->record_modified_times(
        std::vector<state::ModifiedTimeRecord>{{state::modified_time_cache_key(path), 1234}});
    repo->modified_time_table->write_modified_time_records();
  };
  // Returns the record in memory first and the one on disk second. A second table opened on the
  // same folder reads the stored records, so a removal made only in memory shows up as a pair with
  // an unset first and a set second value.
  auto recorded = [&](const char* path) {
    const auto key = state::modified_time_cache_key(path);
    state::ModifiedTimeTable on_disk(records_folder);
    return std::make_pair(repo->modified_time_table->get_modified_time(key).value, on_disk.get_modified_time(key).value);
  };
  const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> none{};
  seed("gone.txt");
  seed("a.txt");
  ASSERT_EQ(recorded("gone.txt"), std::make_pair(std::optional<std::uint64_t>(1234), std::optional<std::uint64_t>(1234)));

  // The merge has no conflicts and would be committed at once, leaving nothing to abort further
  // down, hence the uncommitted merge.
  auto merged = merge(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_FALSE(std::filesystem::exists(work / "gone.txt"));
  ASSERT_TRUE(std::filesystem::exists(work / "new.txt"));
  EXPECT_EQ(recorded("gone.txt"), none);
  EXPECT_EQ(recorded("a.txt").second, std::optional<std::uint64_t>(1234)) << "a path the merge kept keeps its record";

  // The record is seeded after the merge because new.txt only exists from then on. Its later
  // absence can then be credited to the abort.
  seed("new.txt");
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  ASSERT_FALSE(std::filesystem::exists(work / "new.txt"));
  EXPECT_EQ(recorded("new.txt"), none);
}

TEST_F(MergeStartTest, ConflictsResolvedMineTheirsAndByHandCommitTheChosenContents) {
  const std::string bin_main("\0main", 5), bin_feature("\0feat", 5);
  // Each of the three files conflicts, and each is settled another way: t.txt by main's side,
  // bin.dat by feature's side, m.txt by an edit in the working copy. The commit at the end can
  // then be checked for all three outcomes at once.
  diverge({{"t.txt", "one\ntwo\nthree\n"}, {"bin.dat", std::string("\0base", 5)}, {"m.txt", "x\ny\nz\n"}},
          {{"t.txt", "one\ntwo main\nthree\n"}, {"bin.dat", bin_main}, {"m.txt", "x\ny main\nz\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}, {"bin.dat", bin_feature}, {"m.txt", "x\ny feature\nz\n"}});
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  const merge::StagedMergeResolver resolver = file::staged_merge_resolver();
  // Settles one conflict by taking a whole side. The path is passed in absolute form, and the
  // merge type has to fit the staged state, here a branch merge.
  auto side = [&](const std::string& path, merge::MergeSide which) {
    return call.run(merge::resolve_merge_side_step(*repo, {(work / path).string()}, merge::MergeType::Merge, which,
                                                   resolver));
  };
  auto mine = side("t.txt", merge::MergeSide::Mine);
  ASSERT_TRUE(mine) << mine.error().display();
  auto theirs = side("bin.dat", merge::MergeSide::MergeTheirs);
  ASSERT_TRUE(theirs) << theirs.error().display();

  // Reads the staged anchor on each call instead of keeping an opened state, because resolving and
  // unresolving store the staged state anew. A state opened earlier would still show the old
  // flags.
  auto flags_of = [&](const std::string& path) {
    auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{})).value();
    return call.run(state::read_state_node(*staged, *repo->access, found.node)).value().flags;
  };
  // The merged text still holds markers: a resolution by hand is refused.
  auto marked = call.run(merge_resolve(*repo, {"m.txt"}));
  ASSERT_FALSE(marked);
  EXPECT_TRUE(marked.error().is<error_set::Conflict>());
  // The resolved value includes the conflict bit, so masking with it separates three cases: equal
  // to the conflict value means still open, equal to the full mask means settled, and zero means
  // no conflict at all. The same mask is used after each step below.
  EXPECT_EQ(flags_of("m.txt") & state::node_flags::StagedMergeResolved, state::node_flags::StagedMergeConflict);
  { std::ofstream(work / "m.txt", std::ios::binary | std::ios::trunc) << "x\nby hand\nz\n"; }
  auto by_hand = call.run(merge_resolve(*repo, {"m.txt"}));
  ASSERT_TRUE(by_hand) << by_hand.error().display();
  EXPECT_EQ(flags_of("m.txt") & state::node_flags::StagedMergeResolved, state::node_flags::StagedMergeResolved);

  // Unresolve puts the path back into conflict; the commit refuses it then.
  auto back = call.run(merge_unresolve(*repo, {"m.txt"}));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(flags_of("m.txt") & state::node_flags::StagedMergeResolved, state::node_flags::StagedMergeConflict);
  // The path has to be settled once more, since it was just put back into conflict and the commit
  // at the end needs each conflict resolved.
  ASSERT_TRUE(call.run(merge_resolve(*repo, {"m.txt"})));

  // A path outside the working copy is skipped and reaches nothing outside.
  { std::ofstream(work.parent_path() / "outside.txt", std::ios::binary) << "<<<<<<< ours\n"; }
  const Hash32 before_escape = staged_anchor();
  // A skipped path does not fail the call, so success alone says little. The checks after it show
  // that m.txt keeps its resolution and that a staged state is still anchored.
  auto escape = call.run(merge_resolve(*repo, {"../outside.txt"}));
  ASSERT_TRUE(escape) << escape.error().display();
  EXPECT_EQ(flags_of("m.txt") & state::node_flags::StagedMergeResolved, state::node_flags::StagedMergeResolved);
  EXPECT_NE(staged_anchor(), Hash32{});
  (void)before_escape;

  // The commit runs over the staged state only after the last conflict is settled. It must leave
  // the chosen contents on disk, move the current anchor to the new revision and keep feature as
  // the second parent.
  commit::CommitRequest request;
  request.message = "merged";
  auto committed = call.run(commit::run_commit_in_filesystem_operation(
      repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(read("t.txt"), "one\ntwo main\nthree\n");
  EXPECT_EQ(read("bin.dat"), bin_feature);
  EXPECT_EQ(read("m.txt"), "x\nby hand\nz\n");
  EXPECT_EQ(anchor().revision, *committed);
  auto header = call.run(state::open_state_header(*repo->access, *committed)).value()->header();
  EXPECT_EQ(header.second_state, feature_revision);
}

// Conflicts on names with no room for their side files are settled as any
// other: taking a side writes that side's content, and the commit records it.
TEST_F(MergeStartTest, ConflictsOnNamesTooLongForSideFilesAreResolvedBySidesAndCommitted) {
  // A side file adds a suffix to the name: "~theirs" alone is 7 bytes. With the usual limit of 255
  // bytes per name, 255 + 7 and 254 + 7 = 261 are both too long. The second name uses three-byte
  // characters, so a count of characters, 85, would wrongly find room.
  std::string wide;  // 85 three-byte characters: 255 bytes
  for (int i = 0; i < 85; ++i) wide += "\xE6\x97\xA5";
  const std::string text = std::string(250, 't') + ".txt";
  const std::string bin_main("\0main", 5), bin_feature("\0feat", 5);
  diverge({{text, "one\ntwo\nthree\n"}, {wide, std::string("\0base", 5)}},
          {{text, "one\ntwo main\nthree\n"}, {wide, bin_main}},
          {{text, "one\ntwo feature\nthree\n"}, {wide, bin_feature}});
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  // With no room for side files the working copy keeps main's content as it was, without markers
  // in the text file. Feature's content is then reachable only through the stored revision, which
  // is what taking that side below has to read.
  EXPECT_EQ(read(text), "one\ntwo main\nthree\n");
  EXPECT_EQ(read(wide), bin_main);
  const merge::StagedMergeResolver resolver = file::staged_merge_resolver();
  auto side = [&](const std::string& path, merge::MergeSide which) {
    return call.run(merge::resolve_merge_side_step(*repo, {(work / path).string()}, merge::MergeType::Merge, which,
                                                   resolver));
  };
  // The sides are crossed on purpose: the text file takes feature's content, which is not on disk
  // at this point, and the binary one keeps main's. Taking feature's side therefore has to write
  // the file, not just set a flag.
  auto theirs = side(text, merge::MergeSide::MergeTheirs);
  ASSERT_TRUE(theirs) << theirs.error().display();
  auto mine = side(wide, merge::MergeSide::Mine);
  ASSERT_TRUE(mine) << mine.error().display();

  commit::CommitRequest request;
  request.message = "merged";
  auto committed = call.run(commit::run_commit_in_filesystem_operation(
      repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(read(text), "one\ntwo feature\nthree\n");
  EXPECT_EQ(read(wide), bin_main);
  EXPECT_EQ(anchor().revision, *committed);
  std::vector<std::string> names;
  // Lists the top folder without names that begin with a dot. Exactly the two long names may
  // remain, so a side file under a shortened name would be caught as well.
  for (const auto& e : std::filesystem::directory_iterator(work))
    if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{text, wide}));
}

// Three text conflicts, two in "d": the merged files hold markers.
class ResolveByHandTest : public MergeStartTest {
 protected:
  // Both branches change line two of the same three files, while keep.txt is equal everywhere. A
  // failed ASSERT in here is fatal for the setup, and the test framework then skips the test body,
  // so the tests can rely on a staged merge with exactly these conflicts.
  void SetUp() override {
    MergeStartTest::SetUp();
    const std::string base = "1\n2\n3\n";
    diverge({{"d/a.txt", base}, {"d/b.txt", base}, {"top.txt", base}, {"keep.txt", "k\n"}},
            {{"d/a.txt", "1\nmain\n3\n"}, {"d/b.txt", "1\nmain\n3\n"}, {"top.txt", "1\nmain\n3\n"}, {"keep.txt", "k\n"}},
            {{"d/a.txt", "1\nfeat\n3\n"}, {"d/b.txt", "1\nfeat\n3\n"}, {"top.txt", "1\nfeat\n3\n"}, {"keep.txt", "k\n"}});
    auto merged = merge();
    ASSERT_TRUE(merged) << merged.error().display();
    ASSERT_TRUE(merged->conflicts);
    // Drops the events of the merge itself, so the counts and lists in the tests cover only the
    // calls they make.
    received.clear();
  }

  // Replaces the whole content. The stream is a temporary that closes at the end of the statement,
  // so the bytes are in the file before the next call reads it.
  void write(const std::string& path, const std::string& text) {
    std::ofstream(work / path, std::ios::binary | std::ios::trunc) << text;
  }
  // Only for paths that are conflicts of this merge: the expectation on the conflict bit fails for
  // others, keep.txt for instance, whatever the return value. A resolved path keeps its conflict
  // bit and gains the rest of the mask, so both answers leave that expectation satisfied.
  bool resolved(const std::string& path) {
    auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{})).value();
    const auto flags = call.run(state::read_state_node(*staged, *repo->access, found.node)).value().flags;
    EXPECT_EQ(flags & state::node_flags::StagedMergeConflict, state::node_flags::StagedMergeConflict) << path;
    return (flags & state::node_flags::StagedMergeResolved) == state::node_flags::StagedMergeResolved;
  }
  // Collects the paths of one event kind, sorted so that the order of sending does not matter. The
  // tests pass 42 for resolved paths and 31 for unresolved ones.
  std::vector<std::string> paths_of(std::uint32_t kind) {
    std::vector<std::string> out;
    for (const auto* e : events_of<merge::MergePathEventData>(kind)) out.push_back(e->path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the order in which the events came, unlike `paths_of`, so a test can compare it with the
  // list it passed in. A test that expands a folder sorts the result itself.
  std::vector<std::string> ignored() {
    std::vector<std::string> out;
    for (const auto* e : events_of<storage::InvalidPathIgnoredEvent>(132)) out.emplace_back(e->path.view());
    return out;
  }
  // The finish event of `kind` names this repository and the staged state now anchored.
  void expect_finished(std::uint32_t kind) {
    // Exactly one finish event may have been recorded, so a test that makes several successful
    // calls has to clear `received` between them. The tests use 43 for resolving and 32 for
    // unresolving.
    auto finished = events_of<merge::MergeResolutionStoredEventData>(kind);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished.front()->repository, repo->id());
    EXPECT_EQ(finished.front()->staged, staged_anchor());
  }
};

TEST_F(ResolveByHandTest, ADirectoryResolvesEveryConflictBelowIt) {
  // One file below still holds markers: nothing is taken as resolved.
  write("d/a.txt", "1\nby hand\n3\n");
  // The call works as a whole or not at all. d/a.txt is already settled on disk, yet the markers
  // left in d/b.txt keep it unresolved too: the staged anchor does not move and no path event is
  // sent.
  const Hash32 before = staged_anchor();
  auto refused = call.run(merge_resolve(*repo, {(work / "d").string()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().find("d/b.txt") != std::string::npos, true) << refused.error().display();
  EXPECT_EQ(staged_anchor(), before);
  EXPECT_FALSE(resolved("d/a.txt"));
  EXPECT_TRUE(paths_of(42).empty());

  write("d/b.txt", "1\nboth\n3\n");
  auto done = call.run(merge_resolve(*repo, {(work / "d").string()}));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(resolved("d/a.txt"));
  EXPECT_TRUE(resolved("d/b.txt"));
  EXPECT_FALSE(resolved("top.txt"));  // not below "d"
  EXPECT_EQ(paths_of(42), (std::vector<std::string>{"d/a.txt", "d/b.txt"}));
  // The refused call came before this one and `received` was not cleared, so a count of one also
  // shows that the refusal sent no finish event.
  expect_finished(43);
  EXPECT_EQ(read("d/a.txt"), "1\nby hand\n3\n");

  // No path stands for every conflict; resolving one again repeats its event.
  received.clear();
  write("top.txt", "1\nmine too\n3\n");
  ASSERT_TRUE(call.run(merge_resolve(*repo, {})));
  EXPECT_TRUE(resolved("top.txt"));
  EXPECT_EQ(paths_of(42), (std::vector<std::string>{"d/a.txt", "d/b.txt", "top.txt"}));

  // Paths outside the tree or missing from the staged state are reported and skipped.
  received.clear();
  // Three ways to miss: an absolute path beside the working copy, a relative one that climbs out
  // of it, and a name inside it that the staged state does not hold. "../top.txt" ends like a real
  // conflict, so dropping the leading part would wrongly hit it. The events repeat the paths as
  // the caller spelled them, in the same order.
  const std::vector<std::string> skipped{(work.parent_path() / "elsewhere.txt").string(), "../top.txt", "nothing.txt"};
  ASSERT_TRUE(call.run(merge_resolve(*repo, skipped)));
  EXPECT_EQ(ignored(), skipped);
  EXPECT_TRUE(paths_of(42).empty());
  expect_finished(43);

  // The merge is a branch merge: the cherry-pick's resolution refuses it.
  auto pick = call.run(file::resolve_merge_conflicts(*repo, {"top.txt"}, merge::MergeType::CherryPick));
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error().display(), "Invalid merge type");
}

// A folder replaced by a link to elsewhere: what it stands for lies outside
// the working copy, so neither its files' markers nor their absence there
// settle the merge's conflicts.
TEST_F(ResolveByHandTest, ConflictsBelowAFolderLinkedOutOfTheTreeAreSkipped) {
  // The folder sits beside the working copy and holds a.txt without markers, but no b.txt.
  // Following the link would make d/a.txt look settled by hand and d/b.txt look deleted, which are
  // the two wrong answers the test rules out.
  const auto outside = work.parent_path() / "outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside / "a.txt", std::ios::binary) << "no markers here\n"; }
  // The real folder has to go first, because a symbolic link cannot be created over an existing
  // path.
  std::filesystem::remove_all(work / "d");
  std::filesystem::create_directory_symlink(outside, work / "d");
  write("top.txt", "1\nby hand\n3\n");

  // Naming "d" still expands to the conflicts below it, taken from the staged state, and each of
  // those is then reported as ignored. top.txt in the same call is resolved as usual, so the
  // skipped paths do not hold up the others.
  ASSERT_TRUE(call.run(merge_resolve(*repo, {"d", "top.txt"})));
  std::vector<std::string> skipped = ignored();
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"d/a.txt", "d/b.txt"}));
  EXPECT_EQ(paths_of(42), (std::vector<std::string>{"top.txt"}));
  EXPECT_FALSE(resolved("d/a.txt"));
  EXPECT_FALSE(resolved("d/b.txt"));
  EXPECT_TRUE(resolved("top.txt"));
  // Checks the second wrong answer directly. The node is still found in the staged state, and its
  // flags must not hold the complete deletion mask; comparing with the full mask matters because
  // some of its bits may be set for other reasons.
  auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
  auto b = call.run(state::find_node_by_path(*staged, *repo->access, "d/b.txt", state::LinkOpener{})).value();
  const auto flags = call.run(state::read_state_node(*staged, *repo->access, b.node)).value().flags;
  EXPECT_NE(flags & state::node_flags::StagedDelete, state::node_flags::StagedDelete) << "staged as deleted";
  EXPECT_EQ(std::filesystem::directory_iterator(outside)->path().filename(), "a.txt");
  expect_finished(43);
}

TEST_F(ResolveByHandTest, UnresolveTakesBackNamedNodesOnly) {
  write("d/a.txt", "1\nby hand\n3\n");
  write("top.txt", "1\nby hand\n3\n");
  ASSERT_TRUE(call.run(merge_resolve(*repo, {"d/a.txt", "top.txt"})));
  received.clear();
  // The root is no node to unresolve; a directory stands for itself only.
  auto back = call.run(merge_unresolve(*repo, {".", "d", "keep.txt", "top.txt"}));
  ASSERT_TRUE(back) << back.error().display();
  // Each of the first three entries is ignored for its own reason: the root is not a node to
  // unresolve, the folder has no conflict of its own, and keep.txt was never part of a conflict.
  // The call still succeeds and handles top.txt, which comes last.
  EXPECT_EQ(ignored(), (std::vector<std::string>{".", "d", "keep.txt"}));
  EXPECT_EQ(paths_of(31), (std::vector<std::string>{"top.txt"}));
  EXPECT_FALSE(resolved("top.txt"));
  EXPECT_TRUE(resolved("d/a.txt"));
  expect_finished(32);
  // An empty list stores the staged state again and finishes.
  received.clear();
  // An empty list means something different here than for resolving, where it stands for every
  // conflict. Here it takes back nothing.
  ASSERT_TRUE(call.run(merge_unresolve(*repo, {})));
  expect_finished(32);
}

TEST_F(ResolveByHandTest, AConflictedFileDeletedOnDiskIsStagedAsADeletionWithItsEmptiedFolder) {
  // Both files in "d" are conflicts, and their absence from disk counts as the decision to delete
  // them. Resolving sends the same path events as for an edited file; the difference only shows in
  // the committed state.
  std::filesystem::remove_all(work / "d");
  write("top.txt", "1\nby hand\n3\n");
  ASSERT_TRUE(call.run(merge_resolve(*repo, {"d/a.txt", "d/b.txt", "top.txt"})));
  EXPECT_EQ(paths_of(42), (std::vector<std::string>{"d/a.txt", "d/b.txt", "top.txt"}));
  commit::CommitRequest request;
  request.message = "merged";
  auto committed = call.run(commit::run_commit_in_filesystem_operation(
      repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
  ASSERT_TRUE(committed) << committed.error().display();
  auto state = call.run(state::open_state_header(*repo->access, *committed)).value();
  // A failed lookup counts as absence here. The successful lookup of keep.txt in the same state
  // guards against a state in which nothing at all could be found.
  EXPECT_FALSE(call.run(state::find_node_by_path(*state, *repo->access, "d/a.txt", state::LinkOpener{})));
  EXPECT_FALSE(call.run(state::find_node_by_path(*state, *repo->access, "d", state::LinkOpener{})));
  EXPECT_TRUE(call.run(state::find_node_by_path(*state, *repo->access, "keep.txt", state::LinkOpener{})));
  EXPECT_EQ(read("top.txt"), "1\nby hand\n3\n");
}

TEST_F(MergeStartTest, BothRealizationPassesAreLogged) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // The capture has to exist before the merge starts, as it sees only what is logged during its
  // lifetime. Both passes log once even though this merge has no conflicts, so the conflict pass
  // runs with nothing to do.
  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  auto merged = merge(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(log.count("File system verification complete"), 1u);
  EXPECT_EQ(log.count("Realized non-conflict changes"), 1u);
  EXPECT_EQ(log.count("Realized conflict changes"), 1u);
  EXPECT_EQ(read("b.txt"), "b2\n");
}

TEST_F(ResolveByHandTest, SkipsAndRefusalsAreLogged) {
  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  write("d/a.txt", "1\nby hand\n3\n");
  // Only d/b.txt is named in the log, because d/a.txt was edited and holds no markers any more.
  // The second call succeeds although both of its paths are skipped, and the log tells the two
  // reasons apart: outside the tree, or not part of the merge.
  ASSERT_FALSE(call.run(merge_resolve(*repo, {"d"})));
  EXPECT_EQ(log.count("Cannot resolve path with conflict markers still present: d/b.txt"), 1u);
  ASSERT_TRUE(call.run(merge_resolve(*repo, {"../x", "keep.txt"})));
  EXPECT_EQ(log.count("Ignoring invalid path: ../x"), 1u);
  EXPECT_EQ(log.count("Ignoring invalid path, node is not a staged merge: keep.txt"), 1u);
  EXPECT_EQ(log.count("User path [keep.txt] transformed to relative path [keep.txt]"), 1u);
}

TEST_F(MergeStartTest, ResolvingAMergeWithoutConflictsIsRefused) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // A clean merge left uncommitted is in progress but has no conflict. Resolving and unresolving
  // each have their own message for that, and neither may store a new staged state, so the anchor
  // is compared as well.
  ASSERT_TRUE(merge(/*no_commit=*/true));
  const Hash32 staged = staged_anchor();
  auto resolve = call.run(merge_resolve(*repo, {"b.txt"}));
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error().display(), "No conflict to resolve");
  auto unresolve = call.run(merge_unresolve(*repo, {"b.txt"}));
  ASSERT_FALSE(unresolve);
  EXPECT_EQ(unresolve.error().display(), "No conflict to unresolve");
  EXPECT_EQ(staged_anchor(), staged);
}

TEST_F(MergeStartTest, PublicCallsStartAndAbortInTheCallFrame) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // Taken while the fixture still has its repository open. The steps after it give that repository
  // up, since the public calls open the working copy by its path and would otherwise compete with
  // the fixture for it.
  const auto before = disk();
  // The calls take the write token themselves.
  states.reset();
  (void)call.run(repository::enter_repository_call_scope(std::move(repo)));
  repo.reset();
  VosselBranchMergeStartArgs args;
  // The branch is given as the hex form of its id, so this start does not depend on a branch name
  // being known. The last case passes a name that matches nothing and must fail.
  args.branch = error_set::to_lower_hex(kFeature.data(), kFeature.size());
  args.no_commit = true;
  args.ignore_links = true;
  auto started = call.run(merge_start_call(args, work));
  ASSERT_TRUE(started.ok()) << started.message.value_or("");
  EXPECT_EQ(read("b.txt"), "b2\n");
  auto aborted = call.run(merge_abort_call(work));
  ASSERT_TRUE(aborted.ok()) << aborted.message.value_or("");
  EXPECT_EQ(disk(), before);
  // A public call reports failure through `ok()` and a plain message, not through an error value.
  // The text here is the whole message, without added context.
  auto again = call.run(merge_abort_call(work));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message.value_or(""), "No merge is in progress");
  args.branch = "no-such-branch";
  EXPECT_FALSE(call.run(merge_start_call(args, work)).ok());
}

TEST_F(MergeStartTest, LinkConflictPathsAreSpelledAsTheLinkedStateHoldsThem) {
  const Hash32 id = commit(files({{"Assets/Tex/a.png", "p"}, {"root.txt", "r"}}));
  auto linked = call.run(state::open_state_header(*repo->access, id)).value();
  // The result is nested: the outer layer says whether the lookup worked, the inner one whether a
  // path was found. Assets/Tex/b.png is not in the state, but its folder is, so the path is
  // returned; "missing" is no folder there, which gives an empty inner value and not an error.
  auto at = [&](std::string_view path) { return call.run(link_conflict_node_path(*linked, *repo->access, path)); };
  EXPECT_EQ(at("root.txt").value(), "root.txt");
  EXPECT_EQ(at("Assets/Tex/b.png").value(), "Assets/Tex/b.png");
  EXPECT_EQ(at("missing/b.png").value(), std::nullopt);
}

TEST_F(MergeStartTest, GraftAdoptsTheSourcesSubtreeIntoTheStagedState) {
  // Target and source differ only below "ext": edit.txt has other content, gone.txt is only in the
  // target, and add.txt and sub/deep.txt are only in the source. keep.txt and "top" are equal and
  // show what a graft has to leave alone.
  const Hash32 target = commit(files({{"ext/keep.txt", "k"}, {"ext/edit.txt", "old"}, {"ext/gone.txt", "g"}, {"top", "t"}}));
  const Hash32 source = commit(files({{"ext/keep.txt", "k"}, {"ext/edit.txt", "new"}, {"ext/add.txt", "a"},
                                      {"ext/sub/deep.txt", "d"}, {"top", "t"}}));
  auto staged = call.run(state::open_state_header(*repo->access, target)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
  // Turns a failed lookup into the invalid node instead of an error. The flag and address checks
  // below pass the result straight on, so they only make sense for paths that exist in the given
  // state.
  auto node_of = [&](state::State& s, std::string_view path) {
    auto found = call.run(state::find_node_by_path(s, *repo->access, path, state::LinkOpener{}));
    return found ? found->node : state::INVALID_NODE;
  };
  auto flags_of = [&](state::State& s, std::string_view path) {
    return call.run(state::read_state_node(s, *repo->access, node_of(s, path))).value().flags;
  };
  state::NodeChange graft;
  graft.action = state::change_action::Graft;
  // The mapping joins two things: the path says where in the staged state the subtree goes, and
  // the state with its node says what is adopted. Both must name the same folder, so the node is
  // looked up in the source state and not in the staged one.
  graft.to.mapping = state::NodeMapping{side, source_state, state::PathValue::from_display("ext"), node_of(*source_state, "ext")};
  auto touched = call.run(graft_adopted_subtree(*repo->access, *staged, graft));
  ASSERT_TRUE(touched) << touched.error().display();
  // edit overwritten, add.txt, sub and sub/deep.txt added, gone.txt deleted.
  EXPECT_EQ(*touched, 5u);
  using namespace state::node_flags;
  // The mask keeps bits 4 to 11 and leaves the rest of the flag word out of the comparison. Added
  // nodes show 0x450 and deleted ones 0x490: both share 0x410 and differ in 0x40 against 0x80. A
  // deleted node stays in the staged state with its mark, which is why it can still be looked up.
  EXPECT_EQ(flags_of(*staged, "ext/add.txt") & 0x0FF0, 0x450);
  EXPECT_EQ(flags_of(*staged, "ext/edit.txt") & StagedMerge, StagedMerge);
  EXPECT_EQ(flags_of(*staged, "ext/gone.txt") & 0x0FF0, 0x490);
  // The folder at the top of the graft is marked as merged too, although it is not among the five
  // counted changes. "top" lies outside it and must carry no staged mark.
  EXPECT_EQ(flags_of(*staged, "ext") & StagedMerge, StagedMerge);
  EXPECT_EQ(flags_of(*staged, "top") & Staged, 0);
  auto edited = call.run(state::read_state_node(*staged, *repo->access, node_of(*staged, "ext/edit.txt"))).value();
  auto wanted = call.run(state::read_state_node(*source_state, *repo->access, node_of(*source_state, "ext/edit.txt"))).value();
  // Equal addresses mean that the staged node refers to the same stored content as the source, so
  // the overwrite adopted "new" and not just a flag.
  EXPECT_EQ(edited.address, wanted.address);

  // A graft whose path is missing fails the phase, after the other graft
  // ran to its end.
  auto fresh = call.run(state::open_state_header(*repo->access, target)).value();
  // The failing graft is put first in the list, so the flags checked below prove that the error
  // did not end the work early. A fresh state is used because the first one already holds the
  // graft's results.
  state::NodeChange lost = graft;
  lost.to.mapping.path = state::PathValue::from_display("nowhere");
  auto missing = call.run(graft_out_of_view_subtrees(*repo->access, *fresh, state::ChangeList{lost, graft}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid graft path");
  EXPECT_EQ(flags_of(*fresh, "ext/add.txt") & 0x0FF0, 0x450);
  EXPECT_EQ(flags_of(*fresh, "ext/gone.txt") & 0x0FF0, 0x490);
  // An empty list is a success with a count of zero, so callers need no check of their own before
  // the call.
  EXPECT_EQ(call.run(graft_out_of_view_subtrees(*repo->access, *staged, state::ChangeList{})).value(), 0u);
}

TEST_F(MergeStartTest, ADryRunStoresTheStagedStateButMovesNoAnchorAndCommitsNothing) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // The flag is on only while the merge runs. It is turned off again before the assertions, so a
  // failure cannot leave it set and the reads below run as usual.
  call.context->dry_run = true;
  auto merged = merge();
  call.context->dry_run = false;
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->committed);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, main_revision);
  EXPECT_EQ(read("b.txt"), "b\n");
  // No anchor names the new state, yet its id is returned and can be opened, with feature as the
  // second parent. The id is therefore the only way to reach the result of a dry run.
  auto staged = call.run(state::open_state_header(*repo->access, merged->id));
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ((*staged)->header().second_state, feature_revision);
  // The started, working-copy and staged events still report the merge.
  EXPECT_EQ(events_of<MergeStartedEventData>(kMergeStartedEvent).size(), 1u);
  EXPECT_GE(events_of<storage::RealizeProgressEvent>(kMergeWorkingCopyEvent).size(), 1u);
  const auto staged_events = events_of<MergeStagedEventData>(kMergeStagedEvent);
  ASSERT_EQ(staged_events.size(), 1u);
  EXPECT_EQ(staged_events[0]->staged, merged->id);
  EXPECT_EQ(staged_events[0]->conflicts, 0);
}

TEST_F(MergeStartTest, ALocalEditOfAConflictedFileRefusesTheMergeAndIsKept) {
  diverge({{"t.txt", "one\ntwo\nthree\n"}, {"keep.txt", "k\n"}},
          {{"t.txt", "one\ntwo main\nthree\n"}, {"keep.txt", "k\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}, {"keep.txt", "k\n"}, {"new.txt", "n\n"}});
  {
    // The inner block closes the stream before the merge starts, so the local edit is fully on
    // disk when the merge compares the file with the revision.
    std::ofstream out(work / "t.txt", std::ios::binary | std::ios::trunc);
    out << "the user's own words\n";
  }
  auto merged = merge();
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<error_set::LocalModifications>()) << merged.error().display();
  // The context shows which phase refused: the check of the working copy. new.txt, which the merge
  // would have added without trouble, must be missing as well, so the refusal has to come before
  // the first write and not just before the edited file.
  EXPECT_TRUE(vossel::testing::has_context(merged.error(), "verifying filesystem for change"));
  EXPECT_EQ(read("t.txt"), "the user's own words\n");
  EXPECT_FALSE(std::filesystem::exists(work / "t.txt~theirs"));
  EXPECT_FALSE(std::filesystem::exists(work / "new.txt"));
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(MergeStartTest, RefusalsWriteNothing) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "a2\n"}}, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // The scope is left at its default while a message for a link is given. The two do not fit
  // together, which is an error in the arguments, code 3, and not a failed merge.
  MergeRequest links;
  links.source_branch = kFeature;
  links.link_messages["lib"] = "message";
  auto refused = call.run(run_merge_start(repo, links));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 3);
  EXPECT_EQ(refused.error().display(),
            "invalid arguments: Per-link messages need a merge that includes linked repositories");
  // A merge inside a named link needs a link there; a merge over all links
  // of a repository without any is the plain merge (the client's merge test).
  MergeRequest one_link;
  one_link.source_branch = kFeature;
  one_link.scope = MergeLinkScope::Link;
  one_link.link_path = "lib";
  auto no_link = call.run(run_merge_start(repo, one_link));
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error().display(), "link not found: lib");
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_FALSE(std::filesystem::exists(work / "b.txt"));
}

TEST_F(MergeStartTest, AllLinksOverAStagedMergeWithoutMergedLinksAndStrayLinkMessagesAreRefused) {
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  MergeRequest messages;
  messages.source_branch = kFeature;
  messages.scope = MergeLinkScope::AllLinks;
  // The scope now allows messages for links, so the complaint is a different one from the plain
  // merge's: each path must match a linked repository, and this repository has none.
  messages.link_messages["lib"] = "message";
  auto stray = call.run(run_merge_start(repo, messages));
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().display(),
            "validating link message paths: Link message path 'lib' does not match any linked repository");
  EXPECT_EQ(staged_anchor(), Hash32{});

  ASSERT_TRUE(merge(/*no_commit=*/true));
  const Hash32 staged = staged_anchor();
  MergeRequest all;
  all.source_branch = kFeature;
  all.scope = MergeLinkScope::AllLinks;
  // The text is the bare message, while a plain merge over the same staged state adds the carry's
  // context in front. The merge over all links thus refuses on a path of its own, and the staged
  // anchor stays where it was.
  auto again = call.run(run_merge_start(repo, all));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Cannot merge with staged state");
  EXPECT_EQ(staged_anchor(), staged);
}

// Describes one link for `with_links`: `repository` is the small number that `linked_id` turns
// into an id, `pin` the revision the link points at, and `flags` goes into the link's registry
// entry, not onto its node.
struct LinkAtRoot {
  std::string name;
  std::uint8_t repository;
  Hash32 pin;
  std::uint32_t flags = 0;
};

// Adds links to the revisions of a diverged pair. The helpers write the links straight into stored
// states, so a pin may name a revision that the linked repository does not have; several tests
// rely on that to make a lookup fail at a known point.
class LinkedMergeStartTest : public MergeStartTest {
 protected:
  // Different numbers give different ids, as only the first two bytes are set: 1 becomes B0 01
  // followed by zeros. Tests compare registry entries by these ids, so the number must be the same
  // when a link is added and when it is looked up.
  static state::RepositoryId linked_id(std::uint8_t n) {
    state::RepositoryId id{};
    id[0] = 0xB0;
    id[1] = n;
    return id;
  }
  // `revision` with the links added at its root.
  Hash32 with_links(const Hash32& revision, const std::vector<LinkAtRoot>& links) {
    // The coroutine works on references to the caller's arguments and to the closure itself, which
    // is a temporary. That holds because `call.run` finishes the coroutine before the return
    // statement ends; storing the awaitable and running it later would leave the references
    // dangling.
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto s = (co_await state::open_state_header(*repo->access, revision)).value();
      for (const auto& l : links) {
        state::NodeAddress address{};
        const auto id = linked_id(l.repository);
        // A link node's address is the pinned revision in the first 32 bytes, followed by the id
        // of the linked repository. The graft tests read the pin back from the front of the same
        // field.
        std::copy(l.pin.begin(), l.pin.end(), address.begin());
        std::copy(id.begin(), id.end(), address.begin() + 32);
        auto node = co_await state::test::add_node(*s, *repo->access, l.name, state::ROOT_NODE, false,
                                                   state::node_flags::Link, address, 0);
        EXPECT_TRUE(node);
        state::StateLink entry;
        entry.link_id = id;
        entry.branch = BranchId{0x42};
        entry.signature = l.pin;
        // The registry entry refers to its node by number, so the node has to be added first. The
        // pin is then held twice, in the node's address and in the entry's signature, and the two
        // must agree.
        entry.local_node = *node;
        entry.flags = l.flags;
        EXPECT_TRUE(co_await state::add_state_link(*s, *repo->access, entry));
      }
      // Storing gives the changed state a new id, so callers have to use the returned one. The
      // revision passed in remains without the links.
      co_return (co_await state::store_state(*s, *repo->access)).value();
    }());
  }
  // As `diverge`, every revision holding the same links.
  void diverge_linked(const std::map<std::string, std::string>& base, const std::map<std::string, std::string>& on_main,
                      const std::map<std::string, std::string>& on_feature, const std::vector<LinkAtRoot>& links) {
    // The base comes first because both sides take its final id, the one with links, as their
    // parent. Using the id from before the links were added would give the sides a parent other
    // than the recorded branch point.
    base_revision = with_links(commit(files(base)), links);
    main_revision = with_links(commit(files(on_main), base_revision, kMain), links);
    feature_revision = with_links(commit(files(on_feature), base_revision, kFeature), links);
    set_local_latest(base_revision, kMain);
    set_local_latest(main_revision, kMain);
    set_local_latest(feature_revision, kFeature);
    set_stack(kMain, {});
    // Feature's stack says that it left main at the base revision. All three revisions carry the
    // same links, so the merge of the parent sees no change of its own at any link.
    set_stack(kFeature, {branch::BranchPoint{base_revision, kMain}});
    check_out(files(on_main), main_revision, kMain);
  }
  MergeResult<MergeStartOutcome> merge_all_links(bool reach_server) {
    MergeRequest request;
    request.source_branch = kFeature;
    request.message = "merge feature";
    request.scope = MergeLinkScope::AllLinks;
    // Without `connect` the request has no way to reach the server, which is how the tests make a
    // link inaccessible. The lambda keeps its own shared pointer, so the server outlives the moved
    // request.
    if (reach_server)
      request.connect = [server = server]()
          -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
        co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
      };
    return call.run(run_merge_start(repo, std::move(request)));
  }
  // Gives each link that was left out with its reason, in the order of the events. The tests see 0
  // for a link with auto-follow disabled, 1 for one that cannot be reached and 2 for one already
  // pinned at the source branch's head.
  std::vector<std::pair<std::string, std::uint32_t>> left_out() {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto* e : events_of<LinkLeftOutEventData>(kLinkLeftOutEvent)) out.emplace_back(e->path, e->reason);
    return out;
  }
};

TEST_F(LinkedMergeStartTest, LinksThatNeedNoMergeOfTheirOwnAreReportedAndTheParentIsMerged) {
  Hash32 pin{};
  pin[0] = 0x71;
  diverge_linked({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
                 {{"a.txt", "a\n"}, {"b.txt", "b2\n"}},
                 {{"fixed", 1, pin, kLinkAutoFollowDisabled}, {"unreachable", 2, pin}});
  auto merged = merge_all_links(/*reach_server=*/false);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->committed);
  EXPECT_EQ(read("a.txt"), "a2\n");
  EXPECT_EQ(read("b.txt"), "b2\n");
  // Leaving links out is not a failure: the parent's own merge went through and was committed. The
  // link with auto-follow disabled gets its own reason even though no server was reachable for
  // either link.
  EXPECT_EQ(left_out(), (std::vector<std::pair<std::string, std::uint32_t>>{{"fixed", 0}, {"unreachable", 1}}));
}

TEST_F(LinkedMergeStartTest, ALinkPinnedAtTheSourceHeadIsLeftOut) {
  Hash32 other{};
  other[0] = 0x72;
  diverge_linked({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
                 {{"a.txt", "a\n"}, {"b.txt", "b2\n"}}, {});
  // The server answers for the source branch in every linked repository.
  server->set_branch(kFeature, feature_revision);
  publish(feature_revision);
  publish(main_revision);
  {
    SCOPED_TRACE("pinned at the source head");
    // Rebuild the sides with a link pinned where the source branch stands.
    const Hash32 head = feature_revision;
    const std::vector<LinkAtRoot> links{{"same", 1, head}};
    // Adding the link gives main a new id. The latest revision and the checkout have to follow it,
    // otherwise the merge would start from the old main, which has no link at all.
    main_revision = with_links(main_revision, links);
    set_local_latest(main_revision, kMain);
    check_out(files({{"a.txt", "a2\n"}, {"b.txt", "b\n"}}), main_revision, kMain);
    auto merged = merge_all_links(/*reach_server=*/true);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(left_out(), (std::vector<std::pair<std::string, std::uint32_t>>{{"same", 2}}));
    EXPECT_EQ(read("b.txt"), "b2\n");
  }
}

TEST_F(LinkedMergeStartTest, ALinkThatNeedsItsOwnMergeIsRefusedBeforeAnythingIsMerged) {
  Hash32 pin{};
  // This pin names no stored state. With the server reachable and the pin differing from feature's
  // head, the link needs a merge of its own, and opening the pinned state is the step that fails.
  pin[0] = 0x73;
  diverge_linked({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
                 {{"a.txt", "a\n"}, {"b.txt", "b2\n"}}, {{"lib", 1, pin}});
  server->set_branch(kFeature, feature_revision);
  publish(feature_revision);
  publish(main_revision);
  const auto before = disk();
  // The link is merged inside it: a pin naming no stored state of the
  // linked repository refuses before anything is merged.
  auto refused = merge_all_links(/*reach_server=*/true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(vossel::testing::has_context(refused.error(), "deserializing eligible link state"))
      << refused.error().display();
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  // No link was reported as left out, so the refusal came from treating the link as one to merge,
  // not from skipping it.
  EXPECT_TRUE(left_out().empty());
}

TEST_F(LinkedMergeStartTest, AMergeInsideOneLinkChecksTheLinkFirst) {
  Hash32 pin{};
  pin[0] = 0x74;
  diverge_linked({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
                 {{"a.txt", "a\n"}, {"b.txt", "b2\n"}},
                 {{"fixed", 1, pin, kLinkAutoFollowDisabled}, {"lib", 2, pin}});
  const auto before = disk();
  // Asks for a merge inside the one link at `path`, leaving the parent's files out of it.
  // `reach_server` works as in `merge_all_links`: when false, `connect` stays unset.
  auto in_link = [&](const std::string& path, bool reach_server) {
    MergeRequest request;
    request.source_branch = kFeature;
    request.message = "merge feature";
    request.scope = MergeLinkScope::Link;
    request.link_path = path;
    if (reach_server)
      request.connect = [server = server]()
          -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
        co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
      };
    return call.run(run_merge_start(repo, std::move(request)));
  };
  // A disabled auto-follow is only reported when all links are merged, but here the caller named
  // this link, so it is an error with the link's name in it.
  auto fixed = in_link("fixed", true);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().display(), "Link fixed has auto-follow disabled");
  auto nowhere = in_link("a.txt", true);
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().display().find("link not found: a.txt"), std::string::npos) << nowhere.error().display();
  // A path through the link whose pinned state cannot be read is a failed
  // lookup, not a missing link.
  auto unreadable = in_link("lib/b.txt", true);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(vossel::testing::has_context(unreadable.error(), "Failed to find link")) << unreadable.error().display();
  EXPECT_FALSE(vossel::testing::has_context(unreadable.error(), "link not found: lib/b.txt"));

  // Without a server the link is inaccessible: left out, nothing written.
  auto unreachable = in_link("lib", false);
  // An inaccessible link makes the call succeed without doing anything: the returned id is main's
  // current revision, nothing is committed, and the event gives reason 1. A caller has to look at
  // `committed` or the event to notice.
  ASSERT_TRUE(unreachable) << unreachable.error().display();
  EXPECT_EQ(unreachable->id, main_revision);
  EXPECT_FALSE(unreachable->committed);
  EXPECT_EQ(left_out(), (std::vector<std::pair<std::string, std::uint32_t>>{{"lib", 1}}));
  EXPECT_EQ(staged_anchor(), Hash32{});

  // A link whose content diverges is merged inside it: a pin naming no
  // stored state of the linked repository fails before anything is written.
  server->set_branch(kFeature, feature_revision);
  auto diverging = in_link("lib", true);
  ASSERT_FALSE(diverging);
  EXPECT_TRUE(vossel::testing::has_context(diverging.error(), "deserializing link state")) << diverging.error().display();
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(LinkedMergeStartTest, AGraftAdoptsTheSourcesLinksWithTheirEntries) {
  Hash32 pin_a{}, pin_b{}, pin_c{}, pin_x{};
  pin_a[0] = 0xA1;
  pin_b[0] = 0xB1;
  pin_c[0] = 0xC1;
  pin_x[0] = 0xD1;
  // "lib" is pinned elsewhere in the source, "old" is missing there and "new" is only there. That
  // covers the three things a graft can do to a link, and in each the node and the registry entry
  // have to change together.
  const Hash32 target = with_links(commit(files({{"top", "t"}})), {{"lib", 1, pin_a}, {"old", 2, pin_x}});
  const Hash32 source = with_links(commit(files({{"top", "t"}})), {{"lib", 1, pin_b}, {"new", 3, pin_c}});
  auto staged = call.run(state::open_state_header(*repo->access, target)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  auto node_of = [&](state::State& s, std::string_view path) {
    auto found = call.run(state::find_node_by_path(s, *repo->access, path, state::LinkOpener{}));
    return found ? found->node : state::INVALID_NODE;
  };
  auto node = [&](std::string_view path) {
    return call.run(state::read_state_node(*staged, *repo->access, node_of(*staged, path))).value();
  };
  // Looks an entry up by linked repository and node together, which is how a test can tell that a
  // node exists while its entry does not.
  auto entry = [&](std::uint8_t linked, std::string_view path) {
    return call.run(state::find_state_link(*staged, *repo->access, linked_id(linked), node_of(*staged, path)));
  };
  state::NodeChange graft;
  graft.action = state::change_action::Graft;
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
  // The empty path with the root node makes the whole tree the adopted subtree. "top" is equal on
  // both sides and adds nothing to the count.
  graft.to.mapping = state::NodeMapping{side, source_state, state::PathValue::from_display(""), state::ROOT_NODE};
  auto touched = call.run(graft_adopted_subtree(*repo->access, *staged, graft));
  ASSERT_TRUE(touched) << touched.error().display();
  EXPECT_EQ(*touched, 3u);  // lib repinned, new added, old deleted

  using namespace state::node_flags;
  const state::Node lib = node("lib");
  // Only the front of the address, the pin, is compared. The registry entry checked next must show
  // the same pin; if only one of the two moved, the link would name two revisions.
  EXPECT_TRUE(std::equal(pin_b.begin(), pin_b.end(), lib.address.begin()));
  EXPECT_EQ(lib.flags & StagedMerge, StagedMerge);
  auto lib_entry = entry(1, "lib");
  ASSERT_TRUE(lib_entry) << lib_entry.error().display();
  EXPECT_EQ(lib_entry->signature, pin_b);

  const state::Node added = node("new");
  EXPECT_EQ(added.flags & (Link | 0x0FF0), Link | 0x450);
  auto new_entry = entry(3, "new");
  ASSERT_TRUE(new_entry) << new_entry.error().display();
  EXPECT_EQ(new_entry->signature, pin_c);
  EXPECT_EQ(new_entry->branch, BranchId{0x42});

  // The deleted link's node stays in the staged state with its deletion mark, but its registry
  // entry is removed at once. The lookup has to fail as a missing link and not with some other
  // error.
  EXPECT_EQ(node("old").flags & 0x0FF0, 0x490);
  auto old_entry = entry(2, "old");
  ASSERT_FALSE(old_entry);
  EXPECT_TRUE(old_entry.error().is<error_set::LinkNotFound>()) << old_entry.error().display();
}

// A link the source points at another repository leaves no entry of the old
// one at its node, and adopted links are logged as realized links are.
TEST_F(LinkedMergeStartTest, AGraftRecordsItsLinksAsTheRealizationDoes) {
  Hash32 pin_a{}, pin_b{}, pin_c{};
  pin_a[0] = 0xA1;
  pin_b[0] = 0xB1;
  pin_c[0] = 0xC1;
  // The same path "lib" is linked to repository 1 in the target and to 4 in the source, so the
  // entry cannot be updated under its old key: one has to go and another has to be added at the
  // same node.
  const Hash32 target = with_links(commit(files({{"top", "t"}})), {{"lib", 1, pin_a}});
  const Hash32 source = with_links(commit(files({{"top", "t"}})), {{"lib", 4, pin_b}, {"new", 3, pin_c}});
  auto staged = call.run(state::open_state_header(*repo->access, target)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  auto node_of = [&](std::string_view path) {
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{}));
    return found ? found->node : state::INVALID_NODE;
  };
  auto entry = [&](std::uint8_t linked, std::string_view path) {
    return call.run(state::find_state_link(*staged, *repo->access, linked_id(linked), node_of(path)));
  };
  state::NodeChange graft;
  graft.action = state::change_action::Graft;
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
  graft.to.mapping = state::NodeMapping{side, source_state, state::PathValue::from_display(""), state::ROOT_NODE};

  // Listens on the realization's log target instead of the merge's, since adopted links are
  // expected to be logged under that name.
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::fs::realize");
  auto touched = call.run(graft_adopted_subtree(*repo->access, *staged, graft));
  ASSERT_TRUE(touched) << touched.error().display();

  auto old_entry = entry(1, "lib");
  ASSERT_FALSE(old_entry) << "lib no longer names repository 1";
  EXPECT_TRUE(old_entry.error().is<error_set::LinkNotFound>()) << old_entry.error().display();
  auto lib_entry = entry(4, "lib");
  ASSERT_TRUE(lib_entry) << lib_entry.error().display();
  EXPECT_EQ(lib_entry->signature, pin_b);
  EXPECT_EQ(lib_entry->branch, BranchId{0x42});
  // The expected text is built from the same values the registry entry holds. The node number is
  // looked up after the graft, because "new" has no node in the staged state before it.
  EXPECT_TRUE(log.contains(base::kLogInfo, "Adding link " + state::hex_lower(linked_id(3)) +
                                               " at new to the link registry, node " + std::to_string(node_of("new")) +
                                               " revision " + state::hex_lower(pin_c) + " branch " +
                                               state::hex_lower(BranchId{0x42})))
      << ::testing::PrintToString(log.texts());
}

// One link's pin moved from 0x10 to `main_pin` on main and to `feature_pin`
// on feature; the working copy on main; then merged.
struct LinkPinCase {
  const char* name;
  bool main_moves;  // feature always moves it
  const char* error;
};

// The test class already derives from the framework's base through the fixture, so the parameter
// comes from `WithParamInterface`. `TestWithParam` would bring in that base a second time.
class LinkPinTable : public LinkedMergeStartTest, public ::testing::WithParamInterface<LinkPinCase> {};

// A pin both branches moved differently leaves the link in conflict, which
// no abort could take back: refused before anything is written, with both
// pins and the way to settle it. (A pin one side moved is carried into the
// link folder; the link merge tests hold that with stored content.)
TEST_P(LinkPinTable, APinBothSidesMovedIsRefusedWithoutChangingTheWorkingCopy) {
  const LinkPinCase& c = GetParam();
  // The linked repository's revisions, in its partition of the store.
  auto linked_revision = [&](const std::string& file) {
    // Uses the same underlying store as the parent but under the linked repository's id, so the
    // revisions are found when the link is followed. Each state holds a single file whose name is
    // the argument, and the names make the ids differ.
    auto access = state::local_store_access(repo->record->stores.immutable, linked_id(1));
    auto s = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);
    state::test::add_test_node(*s, *access, file, state::ROOT_NODE, state::node_flags::File);
    return state::test::run_on_pool(state::store_state(*s, *access)).value();
  };
  const Hash32 base_pin = linked_revision("v0");
  const Hash32 main_pin = c.main_moves ? linked_revision("v1") : base_pin;
  const Hash32 feature_pin = linked_revision("v2");
  // Built step by step instead of with `diverge_linked`, because here each side needs its own pin.
  // In the case below base, main and feature point at v0, v1 and v2.
  base_revision = with_links(commit(files({{"a.txt", "a\n"}, {"b.txt", "b\n"}})), {{"lib", 1, base_pin}});
  main_revision = with_links(commit(files({{"a.txt", "a2\n"}, {"b.txt", "b\n"}}), base_revision, kMain),
                             {{"lib", 1, main_pin}});
  feature_revision = with_links(commit(files({{"a.txt", "a\n"}, {"b.txt", "b2\n"}}), base_revision, kFeature),
                                {{"lib", 1, feature_pin}});
  set_local_latest(base_revision, kMain);
  set_local_latest(main_revision, kMain);
  set_local_latest(feature_revision, kFeature);
  set_stack(kMain, {});
  set_stack(kFeature, {branch::BranchPoint{base_revision, kMain}});
  check_out(files({{"a.txt", "a2\n"}, {"b.txt", "b\n"}}), main_revision, kMain);
  const auto before = disk();
  // This is a plain merge that does not ask for links, and the files alone would merge cleanly.
  // The refusal therefore comes from the two pins, and files that could be merged must not have
  // been written either.
  auto merged = merge();
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().display().find(c.error), std::string::npos) << merged.error().display();
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(disk(), before) << "the working copy is as it was";
}

INSTANTIATE_TEST_SUITE_P(Links, LinkPinTable,
                         ::testing::Values(LinkPinCase{"MovedOnBothSides", true, "Link pin conflict at lib (flag change)"}),
                         [](const ::testing::TestParamInfo<LinkPinCase>& info) { return std::string(info.param.name); });

TEST(LinkVisitPaths, ALinkUnderARemovedFolderIsLeftOutButNotOneThatOnlySharesItsLetters) {
  const state::RepositoryId parent{0x70};
  const std::vector<RemovedPath> removed{{parent, "assets"}, {parent, "old/lib"}};
  // A link is removed if a removed path equals its own path or is a folder above it, compared by
  // whole names. "assets" covers "assets/lib" but not "assets2/lib", and "old/lib" does not cover
  // "old/library". A removed child says nothing about its parent, so "old" stays.
  EXPECT_TRUE(link_removed_by_merge(parent, "assets", removed));
  EXPECT_TRUE(link_removed_by_merge(parent, "assets/lib", removed));
  EXPECT_TRUE(link_removed_by_merge(parent, "old/lib", removed));
  EXPECT_FALSE(link_removed_by_merge(parent, "assets2/lib", removed));
  EXPECT_FALSE(link_removed_by_merge(parent, "old", removed));
  EXPECT_FALSE(link_removed_by_merge(parent, "old/library", removed));
}

// Which changes of the parent's merge take the link at vendor/b away: the
// change (`in_conflict`: as the given side of a conflict) and its
// repository, the parent's or another one's.
struct RemovedLinkCase {
  const char* name;
  std::uint16_t action;
  const char* from;
  // For a move or copy this differs from `from`. Which of the two counts depends on the action: a
  // move clears its origin and replaces what stood at its destination, while a copy only does the
  // latter.
  const char* to;
  bool other_repository;
  int conflict_side;  // 0 not in conflict, 1 source, 2 target
  bool removed;
};

// The test framework finds this by argument-dependent lookup and prints the case's name on
// failure; otherwise it would fall back to a dump of the struct's bytes.
void PrintTo(const RemovedLinkCase& c, std::ostream* os) { *os << c.name; }

class RemovedLinkTable : public ::testing::TestWithParam<RemovedLinkCase> {};

TEST_P(RemovedLinkTable, TheLinkIsLeftOutOnlyForAPathOfItsOwnRepositoryTheMergeTakesAway) {
  const RemovedLinkCase& c = GetParam();
  const state::RepositoryId parent{0x70};
  const state::RepositoryId other{0x71};
  // Only the repository id and the path matter to the code under test, so the access is made
  // without a store. `other_repository` moves both sides of the change to the other id while the
  // link stays in the parent.
  const auto side = [&](const char* path) {
    state::NodeChangeState out;
    out.mapping.repository = std::make_shared<const state::ChangeRepository>(
        state::ChangeRepository{state::local_store_access(nullptr, c.other_repository ? other : parent)});
    out.mapping.path = state::PathValue::from_display(path);
    return out;
  };
  state::NodeChange change;
  change.action = c.action;
  change.from = side(c.from);
  change.to = side(c.to);
  // The other half of a conflict pair has the same paths but an action that removes nothing. The
  // answer can then only come from the side under test, which shows that both sides of a conflict
  // are searched.
  state::NodeChange unrelated = change;
  unrelated.action = state::change_action::Keep;
  MergeChangeSet set;
  if (c.conflict_side == 0) set.changes.push_back(change);
  if (c.conflict_side == 1) set.conflicts.push_back({change, unrelated});
  if (c.conflict_side == 2) set.conflicts.push_back({unrelated, change});
  // Two steps are tested together: collecting the removed paths of the parent's repository, then
  // asking whether the link lies at or below one of them. For a deleted "vendor", the list holds
  // that folder, and "vendor/b" is below it.
  EXPECT_EQ(link_removed_by_merge(parent, "vendor/b", paths_removed_by_merge(set, parent)), c.removed);
}

// An add, copy or move onto "vendor" counts as a removal because the new entry takes the folder's
// place, and the link below goes with it. `Keep` on the same folder leaves what is below it alone.
// The last two cases use fitting paths but another repository, where equal paths mean nothing.
INSTANTIATE_TEST_SUITE_P(
    Links, RemovedLinkTable,
    ::testing::Values(
        RemovedLinkCase{"FolderDeleted", state::change_action::Delete, "vendor", "vendor", false, 0, true},
        RemovedLinkCase{"FolderReplacedByAnAdd", state::change_action::Add, "vendor", "vendor", false, 0, true},
        RemovedLinkCase{"FolderReplacedByACopy", state::change_action::Copy, "x", "vendor", false, 0, true},
        RemovedLinkCase{"FolderReplacedByAMove", state::change_action::Move, "x", "vendor", false, 0, true},
        RemovedLinkCase{"LinkMovedAway", state::change_action::Move, "vendor/b", "elsewhere", false, 0, true},
        RemovedLinkCase{"FolderModifiedInPlace", state::change_action::Keep, "vendor", "vendor", false, 0, false},
        RemovedLinkCase{"DeletedOnTheConflictsTargetSide", state::change_action::Delete, "vendor", "vendor", false, 2,
                        true},
        RemovedLinkCase{"DeletedOnTheConflictsSourceSide", state::change_action::Delete, "vendor", "vendor", false, 1,
                        true},
        RemovedLinkCase{"SamePathDeletedInAnotherRepository", state::change_action::Delete, "vendor/b", "vendor/b",
                        true, 0, false},
        RemovedLinkCase{"SamePathReplacedInAnotherRepository", state::change_action::Add, "vendor", "vendor", true, 0,
                        false}),
    [](const ::testing::TestParamInfo<RemovedLinkCase>& info) { return std::string(info.param.name); });

// Edge cases of two sides changing the same place. `conflicted` lists the
// paths reported in conflict; `disk` what the working copy holds afterwards
// (a merge without conflicts is committed at once).
struct ConflictCase {
  const char* name;
  std::map<std::string, std::string> base, on_main, on_feature;
  // Must be written in sorted order, as the test sorts the reported paths and compares the lists
  // directly. An empty list also means that the merge is expected to be committed.
  std::vector<std::string> conflicted;
  // Only the listed paths are checked, so a case may leave a file out. An entry with empty content
  // asks for the path to be absent, which means that a file expected to exist and be empty cannot
  // be expressed here.
  std::map<std::string, std::string> disk;
};

class ConflictTable : public MergeStartTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTable, ReportsTheConflictsAndKeepsTheWorkingCopy) {
  const ConflictCase& c = GetParam();
  diverge(c.base, c.on_main, c.on_feature);
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().display();
  std::vector<std::string> reported;
  for (const auto* e : events_of<MergeConflictEventData>(kMergeConflictEvent)) reported.push_back(e->path);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, c.conflicted);
  // Conflicts and commit exclude each other: a merge either reports at least one conflict and
  // stays staged, or reports none and is committed.
  EXPECT_EQ(merged->conflicts, !c.conflicted.empty());
  EXPECT_EQ(merged->committed, c.conflicted.empty());
  for (const auto& [path, content] : c.disk) {
    if (content.empty())
      EXPECT_FALSE(std::filesystem::exists(work / path)) << path;
    else
      EXPECT_EQ(read(path), content) << path;
  }
}

// Equal results on both sides, the same edit or the same deletion, are no conflict. An edit
// against a deletion is one in either direction. The moves keep their content unchanged, which
// lets them combine with main's edit of "k". In the last case 254 bytes plus the 7 of "~theirs"
// make 261, above the usual 255.
INSTANTIATE_TEST_SUITE_P(
    Merge, ConflictTable,
    ::testing::Values(
        ConflictCase{"EditEdit", {{"a.txt", "a\n"}}, {{"a.txt", "main\n"}}, {{"a.txt", "feature\n"}}, {"a.txt"},
                     {{"a.txt~theirs", "feature\n"}}},
        ConflictCase{"EditDelete", {{"a.txt", "a\n"}, {"k", "k"}}, {{"a.txt", "main\n"}, {"k", "k"}}, {{"k", "k"}},
                     {"a.txt"}, {{"a.txt", "main\n"}}},
        ConflictCase{"DeleteEdit", {{"a.txt", "a\n"}, {"k", "k"}}, {{"k", "k"}}, {{"a.txt", "feature\n"}, {"k", "k"}},
                     {"a.txt"}, {}},
        ConflictCase{"BothDeleteTheSameFile", {{"a.txt", "a\n"}, {"k", "k"}}, {{"k", "k"}}, {{"k", "k"}}, {},
                     {{"a.txt", ""}}},
        ConflictCase{"SameEditOnBothSides", {{"a.txt", "a\n"}}, {{"a.txt", "same\n"}}, {{"a.txt", "same\n"}}, {},
                     {{"a.txt", "same\n"}}},
        ConflictCase{"AddAddDifferent", {{"k", "k"}}, {{"k", "k"}, {"n.txt", "main\n"}},
                     {{"k", "k"}, {"n.txt", "feature\n"}}, {"n.txt"}, {{"n.txt~theirs", "feature\n"}}},
        ConflictCase{"EditsOfOtherFiles", {{"a", "a"}, {"b", "b"}}, {{"a", "a main"}, {"b", "b"}},
                     {{"a", "a"}, {"b", "b feature"}}, {}, {{"a", "a main"}, {"b", "b feature"}}},
        ConflictCase{"DeleteOnFeatureOnly", {{"a", "a"}, {"b", "b"}}, {{"a", "a main"}, {"b", "b"}}, {{"a", "a"}},
                     {}, {{"a", "a main"}, {"b", ""}}},
        ConflictCase{"MoveOnFeature", {{"a.txt", "moved\n"}, {"k", "k"}}, {{"a.txt", "moved\n"}, {"k", "k main"}},
                     {{"d/b.txt", "moved\n"}, {"k", "k"}}, {}, {{"a.txt", ""}, {"d/b.txt", "moved\n"}, {"k", "k main"}}},
        ConflictCase{"LetterCaseMove", {{"a.txt", "case\n"}, {"k", "k"}}, {{"a.txt", "case\n"}, {"k", "k main"}},
                     {{"A.txt", "case\n"}, {"k", "k"}}, {}, {{"A.txt", "case\n"}, {"k", "k main"}}},
        // No side file fits beside a name of 254 bytes: the conflict is reported
        // without them, the local file kept, the other file merged.
        ConflictCase{"NameTooLongForSideFiles", {{std::string(250, 'n') + ".txt", "a\n"}, {"k", "k"}},
                     {{std::string(250, 'n') + ".txt", "main\n"}, {"k", "k"}},
                     {{std::string(250, 'n') + ".txt", "feature\n"}, {"k", "k feature"}},
                     {std::string(250, 'n') + ".txt"},
                     {{std::string(250, 'n') + ".txt", "main\n"}, {"k", "k feature"}}}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

TEST(MergeStateModel, HeaderMarksAndLinkMergeState) {
  state::State s(state::StateHeader{}, Hash32{}, false, 8);
  EXPECT_EQ(merge::merge_kind_of_state(s), merge::MergeKind::None);
  Hash32 id{};
  id[0] = 7;
  merge::set_merge_source_id(s, id);
  // Setting a source id also sets the bits 0x01 and 0x04 in the header, and both are required
  // here. Setting the zero hash afterwards undoes the mark, so the state no longer counts as a
  // merge in progress.
  EXPECT_EQ(s.header().flags & 0x05u, 0x05u);
  EXPECT_EQ(merge::merge_kind_of_state(s), merge::MergeKind::Merge);
  merge::set_merge_source_id(s, Hash32{});
  EXPECT_FALSE(merge::is_merge_in_progress(s));
  merge::set_link_merge_state_address(s, id);
  // A link merge state alone counts as a merge in progress and as its kind.
  EXPECT_TRUE(merge::is_merge_in_progress(s));
  EXPECT_EQ(merge::merge_kind_of_state(s), merge::MergeKind::Merge);
  // The kind marks replace each other, so the last one decides: after the revert mark and then the
  // cherry-pick mark, the state is a cherry-pick only.
  merge::mark_revert(s);
  EXPECT_EQ(merge::merge_kind_of_state(s), merge::MergeKind::Revert);
  merge::mark_cherry_pick(s);
  EXPECT_EQ(merge::merge_kind_of_state(s), merge::MergeKind::CherryPick);

  merge::LinkMergeStateEntry entry;
  entry.link_node = 9;
  entry.link_entry[64] = 9;
  std::vector<merge::LinkMergeStateEntry> entries{entry, entry};
  auto blob = merge::encode_link_merge_state(entries);
  // The encoded form is an 8-byte head followed by 84 bytes per entry, 176 bytes for two. One byte
  // less leaves 167 after the head, enough for one entry with 83 bytes over, and these are
  // dropped. Seven bytes do not even fill the head and decode to an empty list without an error.
  EXPECT_EQ(blob.size(), 8u + 84u * 2);
  EXPECT_EQ(merge::decode_link_merge_state(blob), entries);
  blob.resize(blob.size() - 1);  // a short tail keeps only complete entries
  EXPECT_EQ(merge::decode_link_merge_state(blob).size(), 1u);
  EXPECT_TRUE(merge::decode_link_merge_state(std::vector<std::uint8_t>(7)).empty());
}

TEST(MergeStateModel, NonZeroIds) {
  // The two ids are non-zero in their first and last byte only, so a test for zero that looks at
  // part of the 32 bytes would drop one of them. The zero ids are left out and the others keep
  // their order.
  Hash32 a{}, b{};
  a[0] = 1;
  b[31] = 2;
  const std::vector<Hash32> ids{Hash32{}, a, Hash32{}, b};
  auto records = merge::collect_nonzero_ids(ids);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], 1);
  EXPECT_EQ(records[1][31], 2);
  // A record is longer than the 32 bytes of an id, and the bytes after the id have to be zero.
  EXPECT_EQ(records[1][47], 0);
  EXPECT_TRUE(merge::collect_nonzero_ids(std::vector<Hash32>{Hash32{}}).empty());
}

TEST(MergeDiff3, ConflictPairsSortByTheSecondChangesPath) {
  // Only the target's side gets a path; the source stays as constructed. Sorting by the wrong half
  // of the pair would therefore find no difference between the pairs.
  auto pair_at = [](std::string path) {
    change::ConflictPair pair;
    pair.target.action = state::change_action::Add;
    pair.target.to.mapping.path = state::PathValue::from_display(path);
    return pair;
  };
  change::ConflictList pairs{pair_at("a/b"), pair_at("a"), pair_at("B")};
  // Paths are compared by bytes, with no folding of letter case: "B" is 0x42 and comes before "a"
  // at 0x61. A path that is the beginning of another comes first, so the folder "a" precedes
  // "a/b".
  sort_conflict_pairs(pairs);
  EXPECT_EQ(naming_path(pairs[0].target), "B");
  EXPECT_EQ(naming_path(pairs[1].target), "a");
  EXPECT_EQ(naming_path(pairs[2].target), "a/b");
}

}  // namespace
}  // namespace vossel::merge_start
