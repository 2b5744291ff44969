// The merge's working-copy verification: per-change tasks, bounded, every
// change handled even after a failure, flags written back and nothing else,
// and a linked repository's changes re-based below what its link exposes.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "vossel/merge_start/merge_verify.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_start {
namespace {

using realize::LocalEditDecision;

// The path goes into the "to" side for every action, while the "from" side gets it only for a
// Delete; other actions take the separate source path, which is empty unless given. So
// verify_test_change("gone", Delete) has "gone" on both sides, and a Move has to pass its source
// as the fourth argument. from_flags decides what kind of node a Delete removes: File by default,
// Link, or 0 for a folder.
state::NodeChange verify_test_change(std::string path, std::uint16_t action = state::change_action::Add,
                                     std::uint16_t from_flags = state::node_flags::File, std::string from = {}) {
  state::NodeChange change;
  change.action = action;
  change.to.mapping.path = state::PathValue::from_display(path);
  change.to.flags = state::node_flags::File;
  change.from.flags = from_flags;
  change.from.mapping.path = state::PathValue::from_display(action == state::change_action::Delete ? path : from);
  return change;
}

// The pointers lead into the list itself, so flags written through them show up in the caller's
// list. The list must outlive them and must not grow or shrink while they are in use.
std::vector<state::NodeChange*> verify_test_refs(state::ChangeList& list) {
  std::vector<state::NodeChange*> out;
  for (auto& change : list) out.push_back(&change);
  return out;
}

// The path comes from whichever side content_side() picks. For a Move that is the target, as
// "docs/m.png" shows further down.
std::string verify_test_path(const state::NodeChange& change) {
  return std::string(path::path_ref_as_str(change.content_side().mapping.path));
}

// A verifier that marks every change it sees and records its path.
struct RecordingVerifier {
  // Guards both vectors below, because checks may overlap. Each call pushes to both under one
  // lock, so seen[i] and cherry_picks[i] belong to the same check.
  std::mutex lock;
  std::vector<std::string> seen;
  std::vector<bool> cherry_picks;
  // Paths as the verifier sees them, after any re-basing: a linked change "assets/b.png" is made
  // to fail by listing "b.png".
  std::set<std::string> failing;

  ChangeVerifier make() {
    // The closure holds only this, and a coroutine lambda reaches its captures through the closure
    // object, so both the recorder and the returned verifier have to outlive the run. The tests
    // keep the recorder as a local and the verifier as a temporary of the awaiting expression.
    return [this](state::NodeChange& change,
                  const ChangeVerificationRun& run) -> asio::awaitable<merge::MergeResult<LocalEditDecision>> {
      // Read before the action is overwritten below, so that the recorded path is the one of the
      // change as it was handed in.
      const std::string path = verify_test_path(change);
      {
        std::lock_guard guard(lock);
        seen.push_back(path);
        cherry_picks.push_back(run.cherry_pick);
      }
      // Set before the failure check, so a refused change carries the flag too. A caller's flag
      // that is still 0 after a refusal shows that the result was dropped, not that the verifier
      // left it alone.
      change.flags |= state::change_flags::HoldsContent;
      change.action = state::change_action::Keep;  // a copy's own business
      if (failing.count(path)) co_return std::unexpected(error_set::MergeError::internal("refused " + path));
      co_return LocalEditDecision::Realize;
    };
  }
};

// Completion is logged even when there was nothing to check, and exactly once, not once for each
// list. The capture has to exist before the run for the line to be counted.
TEST(MergeVerifyTest, TwoEmptyListsSpawnNothingAndLogCompletion) {
  testing::LogCapture log(base::kLogInfo);
  RecordingVerifier verifier;
  auto done = testing::run_await(verify_filesystem_for_changes({}, {}, verifier.make(), merge::MergeKind::Merge));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(verifier.seen.empty());
  EXPECT_EQ(log.count("File system verification complete"), 1u);
}

TEST(MergeVerifyTest, FlagsAreWrittenBackAndNothingElse) {
  state::ChangeList changes{verify_test_change("a.txt"), verify_test_change("b.txt")};
  // A bit that is set beforehand shows that the write-back keeps what was there: the second change
  // must end with Modify and HoldsContent together, while the first goes from 0 to HoldsContent
  // alone.
  changes[1].flags = state::change_flags::Modify;
  RecordingVerifier verifier;
  auto refs = verify_test_refs(changes);
  auto done = testing::run_await(verify_filesystem_for_changes(refs, {}, verifier.make(), merge::MergeKind::Merge));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(changes[0].flags, state::change_flags::HoldsContent);
  EXPECT_EQ(changes[1].flags, state::change_flags::Modify | state::change_flags::HoldsContent);
  // The verifier set Keep on what it was handed; the caller's change is still an Add, so the
  // verifier worked on a copy and only the flags came back.
  EXPECT_EQ(changes[0].action, state::change_action::Add);
  EXPECT_EQ(verify_test_path(changes[1]), "b.txt");
  ASSERT_EQ(done->changes.size(), 2u);
  EXPECT_EQ(done->changes[0], LocalEditDecision::Realize);
}

TEST(MergeVerifyTest, NeverMoreThanTheBoundOutstanding) {
  state::ChangeList changes;
  // The count must be larger than kMaxVerificationTasks. With fewer changes the release below
  // would not come and the checks would wait forever; with exactly as many, a missing bound would
  // go unnoticed.
  for (int i = 0; i < 2500; ++i) changes.push_back(verify_test_change("f" + std::to_string(i)));
  auto refs = verify_test_refs(changes);
  // Each check waits until as many checks run at once as the bound allows:
  // without the bound more would start, with a smaller one none would end.
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  // Shared pointers, because the verifier captures by copy: every copy of the closure has to count
  // in the same three atomics.
  auto most = std::make_shared<std::atomic<std::size_t>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  ChangeVerifier verifier = [=](state::NodeChange& change,
                                const ChangeVerificationRun&) -> asio::awaitable<merge::MergeResult<LocalEditDecision>> {
    const std::size_t now = ++*in_flight;
    std::size_t seen = most->load();
    // Raises the maximum without losing a concurrent, higher one. A failed exchange reloads seen:
    // with now = 5 and seen = 3, if another check stores 7 first, seen becomes 7 and the loop ends
    // without overwriting it.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // The release is not taken back, so once the bound has been reached the waiting checks end and
    // the remaining changes pass straight through.
    if (now >= kMaxVerificationTasks) released->store(true);
    // The wait posts to this executor and suspends instead of blocking. The pool has only three
    // threads, so three blocking checks would keep the others from starting and the bound would
    // not be reached.
    auto executor = co_await asio::this_coro::executor;
    while (!released->load()) co_await asio::post(executor, asio::use_awaitable);
    change.flags |= state::change_flags::HoldsContent;
    // Counted down before the check returns, so a task started in its place cannot be counted
    // together with it and push the maximum over the bound.
    --*in_flight;
    co_return LocalEditDecision::Realize;
  };
  // The result has two layers: the outer one tells whether the pool run itself delivered
  // something, the inner one is the verification's own result. Both are asserted before the
  // counters are read.
  auto done = testing::run_on_pool(verify_filesystem_for_changes(refs, {}, verifier, merge::MergeKind::Merge), 3);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(*done) << done->error().display();
  // Equality checks both directions: a higher value means too many checks at once, a lower one
  // that the release was not triggered by a full set.
  EXPECT_EQ(most->load(), kMaxVerificationTasks);
  for (const auto& change : changes) EXPECT_EQ(change.flags, state::change_flags::HoldsContent);
}

TEST(MergeVerifyTest, AFailingChangeStillLetsEveryOtherChangeRunAndSkipsTheSecondPass) {
  testing::LogCapture log(base::kLogInfo);
  state::ChangeList changes;
  for (int i = 0; i < 12; ++i) changes.push_back(verify_test_change("c" + std::to_string(i)));
  state::ChangeList seconds{verify_test_change("second.txt")};
  RecordingVerifier verifier;
  verifier.failing = {"c3", "c7"};
  auto first = verify_test_refs(changes);
  auto second = verify_test_refs(seconds);
  auto done = testing::run_await(verify_filesystem_for_changes(first, second, verifier.make(), merge::MergeKind::Merge));
  ASSERT_FALSE(done);
  EXPECT_TRUE(testing::has_context(done.error(), "verifying filesystem for change"));
  const std::string shown = done.error().display();
  // Two checks fail and either may be the one reported, so the test accepts both names and does
  // not depend on the order in which the tasks end.
  EXPECT_TRUE(shown.find("refused c3") != std::string::npos || shown.find("refused c7") != std::string::npos) << shown;
  // All 12 checks ran, c3 and c7 included: a failure stops neither the checks under way nor those
  // still to be started.
  EXPECT_EQ(verifier.seen.size(), changes.size());
  EXPECT_EQ(std::count(verifier.seen.begin(), verifier.seen.end(), "second.txt"), 0);
  // The verifier sets a flag on whatever it sees, so 0 confirms that the second list was not
  // started after the first one failed.
  EXPECT_EQ(seconds[0].flags, 0u);
  EXPECT_EQ(log.count("File system verification complete"), 0u);
  // The changes whose checks succeeded got their flags as they ended.
  EXPECT_EQ(changes[0].flags, state::change_flags::HoldsContent);
}

TEST(MergeVerifyTest, ATaskThatEndsWithoutAResultIsATaskFailure) {
  state::ChangeList changes{verify_test_change("x")};
  ChangeVerifier throwing = [](state::NodeChange&,
                               const ChangeVerificationRun&) -> asio::awaitable<merge::MergeResult<LocalEditDecision>> {
    // The co_return after the throw makes this lambda a coroutine. The exception then surfaces
    // when the check is awaited, inside the task; without it the lambda would be a plain function
    // that throws at the call.
    throw std::runtime_error("boom");
    co_return LocalEditDecision::Realize;
  };
  auto refs = verify_test_refs(changes);
  auto done = testing::run_await(verify_filesystem_for_changes(refs, {}, throwing, merge::MergeKind::Merge));
  ASSERT_FALSE(done);
  EXPECT_TRUE(testing::has_context(done.error(), "task failure"));
}

TEST(MergeVerifyTest, OnlyACherryPickSetsTheFlag) {
  const std::pair<merge::MergeKind, bool> kinds[] = {
      {merge::MergeKind::Merge, false}, {merge::MergeKind::CherryPick, true}, {merge::MergeKind::Revert, false}};
  for (const auto& [kind, expected] : kinds) {
    state::ChangeList changes{verify_test_change("a"), verify_test_change("b")};
    // A change in the second list makes sure that the flag reaches both passes, not just the
    // first.
    state::ChangeList seconds{verify_test_change("c")};
    RecordingVerifier verifier;
    auto first = verify_test_refs(changes);
    auto second = verify_test_refs(seconds);
    auto done = testing::run_await(verify_filesystem_for_changes(first, second, verifier.make(), kind));
    ASSERT_TRUE(done);
    // Two checks from the first list and one from the second. Without this count the loop below
    // would also pass on an empty record.
    ASSERT_EQ(verifier.cherry_picks.size(), 3u);
    for (bool flag : verifier.cherry_picks) EXPECT_EQ(flag, expected) << static_cast<int>(kind);
  }
}

// The index is built only when some change deletes a folder, and then it holds the moves that have
// a source path. Without such a delete the result is null, which callers have to expect.
TEST(MergeVerifyTest, TheMovedNodeIndexNeedsAFolderDelete) {
  using state::change_action::Delete;
  using state::change_action::Move;
  struct Case {
    const char* name;
    state::ChangeList first;
    state::ChangeList second;
    // The number of positions expected in the index. A separate value stands for "no index",
    // because an index with no moves in it would be a different outcome.
    std::size_t moves;  // SIZE_MAX: no index
  };
  const std::size_t none = SIZE_MAX;
  std::vector<Case> cases;
  cases.push_back({"moves without any delete", {verify_test_change("b", Move, state::node_flags::File, "a")}, {}, none});
  cases.push_back({"moves with a file delete",
                   {verify_test_change("b", Move, state::node_flags::File, "a"), verify_test_change("gone", Delete)},
                   {},
                   none});
  // The delete of "old" has from flags 0, neither File nor Link, so it counts as a folder. Of the
  // two moves only "dir/b" from "old/b" is indexed; "c" has an empty source and is left out, which
  // gives 1.
  cases.push_back({"moves with a folder delete",
                   {verify_test_change("dir/b", Move, state::node_flags::File, "old/b"), verify_test_change("old", Delete, 0),
                    verify_test_change("c", Move, state::node_flags::File, "")},
                   {},
                   1});
  // The move is in one list and the folder delete in the other, so both lists have to be looked at
  // before deciding whether an index is needed.
  cases.push_back({"a folder delete in the second list", {verify_test_change("b", Move, state::node_flags::File, "a")},
                   {verify_test_change("old", Delete, 0)}, 1});
  cases.push_back({"a link delete is no folder", {verify_test_change("b", Move, state::node_flags::File, "a")},
                   {verify_test_change("vendor", Delete, state::node_flags::Link)}, none});
  for (auto& c : cases) {
    auto first = verify_test_refs(c.first);
    auto second = verify_test_refs(c.second);
    auto index = moved_node_index(first, second);
    if (c.moves == none) {
      EXPECT_EQ(index, nullptr) << c.name;
    } else {
      ASSERT_NE(index, nullptr) << c.name;
      EXPECT_EQ(index->positions().size(), c.moves) << c.name;
    }
  }
}

TEST(MergeVerifyTest, TheRepositoryOfTheMergeIsVerifiedInPlace) {
  state::ChangeList changes{verify_test_change("a.txt")};
  change::ConflictList conflicts;
  conflicts.push_back(change::ConflictPair{verify_test_change("t.txt"), verify_test_change("t.txt")});
  RecordingVerifier verifier;
  // An empty place means no re-basing: the paths reach the verifier as they are.
  auto done = testing::run_await(
      verify_merge_changes(changes, conflicts, VerificationPlace{}, verifier.make(), merge::MergeKind::Merge));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(changes[0].flags, state::change_flags::HoldsContent);
  // Of a pair only the second (local) change is verified.
  EXPECT_EQ(conflicts[0].source.flags, 0u);
  EXPECT_EQ(conflicts[0].target.flags, state::change_flags::HoldsContent);
  EXPECT_EQ(verifier.seen.size(), 2u);
}

// With "assets" exposed, "assets/a.png" is checked as "a.png" and "docs/readme" is skipped.
// "assetsmore/x" is skipped too: it starts with the same letters, but the match has to end at a
// path separator.
TEST(MergeVerifyTest, ALinkedRepositoryIsVerifiedBelowWhatTheLinkExposes) {
  // A move out of the folder takes its file from the working copy.
  state::ChangeList changes{verify_test_change("assets/a.png"), verify_test_change("docs/readme"),
                            verify_test_change("assetsmore/x"),
                            verify_test_change("docs/m.png", state::change_action::Move, state::node_flags::File,
                                               "assets/m.png")};
  change::ConflictList conflicts;
  conflicts.push_back(change::ConflictPair{verify_test_change("assets/t.txt"), verify_test_change("assets/t.txt")});
  conflicts.push_back(change::ConflictPair{verify_test_change("other/u"), verify_test_change("other/u")});
  const VerificationPlace place{"vendor/b", "assets"};
  RecordingVerifier verifier;
  auto done = testing::run_await(verify_merge_changes(changes, conflicts, place, verifier.make(), merge::MergeKind::Merge));
  ASSERT_TRUE(done) << done.error().display();
  // The order in which checks record their paths is not part of the contract, so it is sorted away
  // before comparing.
  std::sort(verifier.seen.begin(), verifier.seen.end());
  EXPECT_EQ(verifier.seen, (std::vector<std::string>{"a.png", "m.png", "t.txt"}));
  EXPECT_EQ(changes[0].flags, state::change_flags::HoldsContent);
  EXPECT_EQ(changes[1].flags, 0u);
  EXPECT_EQ(changes[2].flags, 0u);
  // The move is checked as "m.png", the file it takes out of the folder, yet the flag lands on the
  // caller's original Move, whose action and target path stay unchanged.
  EXPECT_EQ(changes[3].flags, state::change_flags::HoldsContent);
  EXPECT_EQ(changes[3].action, state::change_action::Move);
  EXPECT_EQ(verify_test_path(changes[3]), "docs/m.png");
  // The caller's paths stay as they were.
  EXPECT_EQ(verify_test_path(changes[0]), "assets/a.png");
  EXPECT_EQ(conflicts[0].target.flags, state::change_flags::HoldsContent);
  EXPECT_EQ(conflicts[1].target.flags, 0u);
  // Decisions keep the positions of the caller's list. A change outside the exposed folder has an
  // empty entry instead of being left out, so index 1 still means "docs/readme".
  EXPECT_FALSE(done->changes[1].has_value());
  EXPECT_EQ(done->changes[0], LocalEditDecision::Realize);

  // A failed check leaves every caller's flag as it was.
  state::ChangeList again{verify_test_change("assets/a.png"), verify_test_change("assets/b.png")};
  change::ConflictList none;
  RecordingVerifier refusing;
  refusing.failing = {"b.png"};
  // Only "b.png" is refused, but "a.png" gets no flag either. This differs from verification in
  // place, where a successful check's flag is kept although another check failed.
  auto failed = testing::run_await(verify_merge_changes(again, none, place, refusing.make(), merge::MergeKind::Merge));
  ASSERT_FALSE(failed);
  EXPECT_EQ(again[0].flags, 0u);
  EXPECT_EQ(again[1].flags, 0u);
}

TEST(MergeVerifyTest, ALinkedRepositorysMovesAreCheckedAsTheFolderSeesThem) {
  using state::change_action::Add;
  using state::change_action::Delete;
  using state::change_action::Move;
  struct Case {
    const char* name;
    // The paths in the linked repository, before re-basing; the checked ones below are relative to
    // "assets".
    std::string from, to;
    std::uint16_t action;  // as checked
    std::string checked_from, checked_to;
  };
  // A source outside the folder is no path of the working copy.
  const Case cases[] = {
      {"within the folder", "assets/old.png", "assets/new.png", Move, "old.png", "new.png"},
      {"into the folder", "docs/in.png", "assets/in.png", Add, "in.png", "in.png"},
      {"out of the folder", "assets/out.png", "docs/out.png", Delete, "out.png", ""},
  };
  const VerificationPlace place{"vendor/b", "assets"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One change per case, so the verifier can append to the local vector without a lock.
    state::ChangeList changes{verify_test_change(c.to, Move, state::node_flags::File, c.from)};
    change::ConflictList conflicts;
    std::vector<state::NodeChange> checked;
    const ChangeVerifier verifier = [&](state::NodeChange& change, const ChangeVerificationRun&)
        -> asio::awaitable<merge::MergeResult<LocalEditDecision>> {
      // Kept as a whole copy, since the test needs the action and both paths after the run has
      // ended.
      checked.push_back(change);
      co_return LocalEditDecision::Realize;
    };
    auto done = testing::run_await(verify_merge_changes(changes, conflicts, place, verifier, merge::MergeKind::Merge));
    ASSERT_TRUE(done) << done.error().display();
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].action, c.action);
    // For the move into the folder, "docs/in.png" has no place in the working copy, so the Add
    // carries "in.png" on both sides. For the move out, the Delete keeps "out.png" as its source
    // and its target is empty.
    EXPECT_EQ(path::path_ref_as_str(checked[0].from.mapping.path), c.checked_from);
    EXPECT_EQ(path::path_ref_as_str(checked[0].to.mapping.path), c.checked_to);
    EXPECT_EQ(changes[0].action, Move);
  }
}

}  // namespace
}  // namespace vossel::merge_start
