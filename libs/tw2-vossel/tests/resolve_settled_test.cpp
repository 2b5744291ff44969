// A conflict the user settled by a side, read through the back end's own
// status query: reported as a change of the merge, not as a conflict, and
// no longer holding back the merge commit or an abort.

#include <gtest/gtest.h>

#include "resolve_fixture.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/resolve_flows.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"

namespace tw2::vossel::resolve_test {
namespace {

// Runs the merge flows against the real back end: queries.status_scanned is bound to a live status
// read, while service is a recording object whose active operation the tests set and inspect. The
// flow functions take both, so they judge by the state on disk, and what they passed on can be
// read from service.
class SettledConflicts : public ConflictRepository {
 protected:
  RecordingService service{work};

  SettledConflicts() {
    queries.status_scanned = [](const fs::path& root, const std::string& identity,
                                const LogScope& log_scope) -> std::expected<ScannedStatus, vcs::VcsError> {
      auto status = backend_status(BackendReadContext{root, identity, log_scope}, true);
      if (!status) return std::unexpected(std::move(status.error()));
      return scanned_status_of(*status);
    };
  }

  // "feature" and "main" both change a.txt and c.txt; the merge of
  // "feature" stops on both.
  void two_conflicts() {
    // c.txt is committed before the branches part, so both sides change the same line of a shared
    // base and the merge has to stop on it.
    ASSERT_NO_FATAL_FAILURE(commit_files({{"c.txt", "red\ngreen\nblue\n"}}, "colours"));
    ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}, {"c.txt", "red\nfeature\nblue\n"}},
                                    {{"a.txt", "one\nmain\nthree\n"}, {"c.txt", "red\nmain\nblue\n"}}));
    ASSERT_EQ(merge_without_commit(), 2u);
    // The merge was started through the fixture, not through the service, so the service is told
    // of it by hand; a successful backend_merge_commit clears this again.
    service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
  }

  // The engine's member for the side; which member applies is the service's choice.
  void take(const std::string& path, ConflictAction side) {
    const auto taken = run_conflict_call(ConflictOperationKind::Merge, side, {work, "tester", {path}}, scope);
    ASSERT_TRUE(taken) << taken.error().display();
  }

  // Indexes the status by path for at(), which throws for a path that is not listed. A failed read
  // gives an empty map, but EXPECT_TRUE has already failed the test by then, so a later
  // entries().empty() cannot hide it.
  std::map<std::string, BackendStatusEntry> entries() {
    auto status = backend_status(BackendReadContext{work, "tester", scope}, true);
    EXPECT_TRUE(status) << status.error().display();
    std::map<std::string, BackendStatusEntry> out;
    if (status)
      for (const auto& entry : status->entries) out[entry.path] = entry;
    return out;
  }
};

TEST_F(SettledConflicts, ASettledPathIsAChangeOfTheMergeAndTheOtherStaysConflicted) {
  ASSERT_NO_FATAL_FAILURE(two_conflicts());
  ASSERT_EQ(entries().at("a.txt").state, kConflictedState);
  ASSERT_NO_FATAL_FAILURE(take("a.txt", ConflictAction::ResolveMine));

  const auto now = entries();
  // A reference is enough here because now outlives it. An entry taken straight from entries() has
  // to be copied, as again is below, since that map is gone at the end of the statement.
  const BackendStatusEntry& settled = now.at("a.txt");
  EXPECT_FALSE(settled.unresolved);
  EXPECT_TRUE(settled.staged);
  EXPECT_TRUE(settled.merge);
  EXPECT_EQ(settled.state, 1) << "a modified file staged for the merge";
  EXPECT_TRUE(settled.conflict_settled);
  const BackendStatusEntry& open = now.at("c.txt");
  EXPECT_TRUE(open.unresolved);
  EXPECT_EQ(open.state, kConflictedState);
  EXPECT_FALSE(open.conflict_settled);

  // Marked unresolved again, it is a conflict again.
  const auto back = backend_merge_unresolve(service, queries, {"a.txt"}, scope);
  ASSERT_TRUE(back) << back.error().display();
  const auto again = entries().at("a.txt");
  EXPECT_EQ(again.state, kConflictedState);
  EXPECT_TRUE(again.unresolved);
  EXPECT_FALSE(again.conflict_settled);
}

TEST_F(SettledConflicts, TheMergeCommitWaitsForTheLastConflictOnlyAndThenGoesThrough) {
  ASSERT_NO_FATAL_FAILURE(two_conflicts());
  ASSERT_NO_FATAL_FAILURE(take("a.txt", ConflictAction::ResolveMine));
  // Drops the commands of the merge and of take(), so that the list checked below belongs to the
  // commit attempt alone.
  records->clear();
  const auto waiting = backend_merge_commit(service, queries, scope);
  ASSERT_TRUE(waiting) << waiting.error().display();
  // Open conflicts are not an error: the call succeeds and the variant names the paths that are
  // left. The single recorded status shows that no commit was tried, and active is kept, so the
  // same call can be made again.
  const auto* conflicted = std::get_if<MergeCommitConflicted>(&*waiting);
  ASSERT_NE(conflicted, nullptr);
  EXPECT_EQ(conflicted->paths, (std::vector<std::string>{"c.txt"}));
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status"}));
  EXPECT_TRUE(service.active.has_value());

  ASSERT_NO_FATAL_FAILURE(take("c.txt", ConflictAction::ResolveTheirs));
  records->clear();
  const auto committed = backend_merge_commit(service, queries, scope);
  ASSERT_TRUE(committed) << committed.error().display();
  const auto* made = std::get_if<MergeCommitCommitted>(&*committed);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->revision.size(), 64u);
  EXPECT_EQ(service.after_commit_message, "Merge feature");
  // a.txt is listed although its content equals what main already had, because taking a side still
  // makes it a change of the merge.
  EXPECT_EQ(service.after_commit_paths, (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_FALSE(service.active.has_value());
  EXPECT_EQ(read("a.txt"), "one\nmain\nthree\n");
  EXPECT_EQ(read("c.txt"), "red\nfeature\nblue\n");
  EXPECT_TRUE(entries().empty()) << "nothing is left changed";
  const auto after = backend_merge_abort_call({work, "tester", {}}, scope);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().display().find("No merge is in progress"), std::string::npos);
}

TEST_F(SettledConflicts, ASettledPathDoesNotBlockTheAbort) {
  ASSERT_NO_FATAL_FAILURE(two_conflicts());
  // Theirs is taken so that a.txt no longer holds main's text and the abort has something to put
  // back.
  ASSERT_NO_FATAL_FAILURE(take("a.txt", ConflictAction::ResolveTheirs));
  const auto outcome = backend_merge_abort(service, queries, scope);
  EXPECT_TRUE(std::holds_alternative<AbortAborted>(outcome));
  EXPECT_EQ(read("a.txt"), "one\nmain\nthree\n");
  EXPECT_EQ(read("c.txt"), "red\nmain\nblue\n");
  EXPECT_TRUE(entries().empty());
}

TEST(SettledConflictEntry, NeverBlocksAnAbort) {
  // An edit of a settled file after the side was taken is still the merge's.
  EXPECT_FALSE(is_abort_blocking_entry({"x", {true, true, false, true}, 1, true}));
  EXPECT_TRUE(is_abort_blocking_entry({"x", {true, true, false, true}, 1, false}));
}

TEST(SettledConflictEntry, TheFlowsReadTheSettledMarkAndTheFlags) {
  BackendStatus status;
  status.merge_in_progress = true;
  // With a merge in progress and both ids equal, the scan is expected to report sides_exchanged.
  status.revision = std::string(64, 'a');
  status.merged_revision = std::string(64, 'a');
  BackendStatusEntry settled;
  settled.path = "a.txt";
  settled.staged = true;
  settled.merge = true;
  settled.state = 1;
  settled.conflict_settled = true;
  BackendStatusEntry open;
  open.path = "c.txt";
  open.unresolved = true;
  open.dirty = true;
  open.state = kConflictedState;
  status.entries = {settled, open};
  const ScannedStatus scanned = scanned_status_of(status);
  EXPECT_TRUE(scanned.merge_in_progress);
  EXPECT_TRUE(scanned.sides_exchanged);
  ASSERT_EQ(scanned.entries.size(), 2u);
  EXPECT_EQ(scanned.entries[0].path, "a.txt");
  // The flags array is positional: staged and merge come first, and the last two are set in the
  // open entry by unresolved and dirty.
  EXPECT_EQ(scanned.entries[0].flags, (std::array<bool, 4>{true, true, false, false}));
  EXPECT_EQ(scanned.entries[0].state, 1);
  EXPECT_TRUE(scanned.entries[0].conflict_settled);
  EXPECT_EQ(scanned.entries[1].flags, (std::array<bool, 4>{false, false, true, true}));
  EXPECT_EQ(scanned.entries[1].state, kConflictedState);
  EXPECT_FALSE(scanned.entries[1].conflict_settled);
}

}  // namespace
}  // namespace tw2::vossel::resolve_test
