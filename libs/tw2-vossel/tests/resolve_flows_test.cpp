/*
 * Drives the conflict flows of a merge: choosing the operation kind, resolving, unresolving,
 * finalising and aborting. A test usually leaves a merge in conflict in a working folder, calls
 * one flow, and then compares three records: the engine operations, the calls made on the
 * recording service, and the files on disk. The flows ask for a status first to pick the kind, so
 * "status" leads the operation lists unless the query is stubbed. Recordings pile up within a
 * test, so they are cleared before a second step is measured.
 */
#include "tw2/vossel/resolve_flows.hpp"

#include <gtest/gtest.h>

#include "resolve_fixture.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"

namespace tw2::vossel::resolve_test {
namespace {

using MemberKind = ConflictOperationKind;
using Case = ConflictResolution::Case;

// An active revert wins whatever the status says and has no second choice. For the other rows only
// the merging flag decides: true gives merge then cherry-pick, false gives cherry-pick then
// revert. So {sync, true} starts with Merge, although the active operation is not a merge, and
// {merge, false} starts with CherryPick.
TEST(ChooseConflictKind, Table) {
  const ActiveOperation revert{ActiveOperation::Kind::Revert, "", "subject"};
  const ActiveOperation merge{ActiveOperation::Kind::Merge, "feature", ""};
  const ActiveOperation sync{ActiveOperation::Kind::Sync, "", ""};
  struct Row {
    std::optional<ActiveOperation> active;
    bool merging;
    MemberKind first;
    std::optional<MemberKind> fallback;
  };
  const Row rows[] = {
      {revert, true, MemberKind::Revert, std::nullopt},   {revert, false, MemberKind::Revert, std::nullopt},
      {std::nullopt, true, MemberKind::Merge, MemberKind::CherryPick}, {merge, true, MemberKind::Merge, MemberKind::CherryPick},
      {sync, true, MemberKind::Merge, MemberKind::CherryPick},  {std::nullopt, false, MemberKind::CherryPick, MemberKind::Revert},
      {merge, false, MemberKind::CherryPick, MemberKind::Revert},
  };
  for (const auto& row : rows) {
    const auto choice = choose_conflict_kind(row.active, row.merging);
    EXPECT_EQ(choice.first, row.first);
    EXPECT_EQ(choice.fallback, row.fallback);
  }
}

// The match is a case-sensitive substring search: text before and after "Invalid merge type" does
// not matter, a lower-case "invalid" does. An error of another type, such as Cancelled, is simply
// no match.
TEST(InvalidMergeType, SearchedInTheDisplayTextWithItsCase) {
  EXPECT_TRUE(is_invalid_merge_type_error(vcs::VcsError::internal("engine: Invalid merge type (revert)")));
  EXPECT_FALSE(is_invalid_merge_type_error(vcs::VcsError::internal("invalid merge type")));
  EXPECT_FALSE(is_invalid_merge_type_error(vcs::vcs_errors::Cancelled{}));
}

// In these rows an entry blocks only if the last flag stands alone and the state is 1, 2 or 5. The
// same state 2 stops blocking once the third flag is set as well, and a conflicted entry (state 8)
// does not block, since otherwise no conflicted merge could be aborted.
TEST(AbortBlockingEntry, Table) {
  struct Row {
    std::array<bool, 4> flags;
    std::uint8_t state;
    bool blocks;
  };
  const Row rows[] = {
      {{false, false, false, true}, 2, true},  {{false, false, false, true}, 1, true},
      {{false, false, false, true}, 5, true},  {{false, false, false, true}, 8, false},
      {{false, false, false, true}, 6, false}, {{false, false, false, true}, 0, false},
      {{false, false, true, true}, 2, false},  {{true, true, false, false}, 2, false},
  };
  for (const auto& row : rows) {
    // The cast makes a failure print the state as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(is_abort_blocking_entry({"x", row.flags, row.state}), row.blocks) << int(row.state);
  }
  // Pins only the length of the text, so any edit that adds or drops a character has to be
  // repeated here.
  EXPECT_EQ(kAbortBlockedText.size(), 116u);
}

class ConflictFlows : public ConflictRepository {
 protected:
  // Built from the base fixture's work folder, which exists by then because base classes are
  // constructed before members.
  RecordingService service{work};

  // A status query that answers `status` without asking the engine.
  void answer_status(ScannedStatus status) {
    // The lambda holds its own copy of the status, so it can answer repeatedly after this helper
    // has returned. Because the engine is bypassed, tests using it see no "status" among the
    // recorded operations.
    queries.status_scanned = [status](const fs::path&, const std::string&,
                                      const LogScope&) -> std::expected<ScannedStatus, vcs::VcsError> {
      return status;
    };
  }
  // Demands exactly one reload followed by one publication of the Changes slice, with the guard
  // released by the end. It compares the whole recording, so anything the service recorded earlier
  // in the test must be cleared first.
  void expect_changes_published_once() {
    EXPECT_EQ(service.calls, (std::vector<std::string>{"load_changes(scan)"}));
    ASSERT_EQ(service.published.size(), 1u);
    EXPECT_EQ(service.published[0], (std::vector<StateSlice>{StateSlice::Changes}));
    EXPECT_EQ(service.live_guards, 0);
  }
  std::expected<MergeCommitOutcome, vcs::VcsError> commit_merge() {
    // The commit message is made from this operation: the source "feature" becomes "Merge
    // feature". Without it the message would be a bare "Merge".
    service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
    return backend_merge_commit(service, queries, scope);
  }
};

// One row per side: the action to run, the operation name the recorder must show for it, and the
// text a.txt must hold afterwards.
struct SideCase {
  ConflictAction side;
  const char* member;
  const char* content;
};

class ResolveBySide : public ConflictFlows, public ::testing::WithParamInterface<SideCase> {};

// The engine's side members; which one applies is the service's choice.
TEST_P(ResolveBySide, IsCommittedAsTheMergeOfTheSource) {
  // A fatal assertion inside a helper only returns from that helper. The wrapper ends the test
  // too, so nothing below runs on a half-built repository.
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // Calls the engine operation directly with a known kind, so no status is queried and the side
  // member is the only operation recorded.
  const auto resolved =
      run_conflict_call(ConflictOperationKind::Merge, GetParam().side, {work, "tester", {"a.txt"}}, scope);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(read("a.txt"), GetParam().content);
  EXPECT_EQ(records->operations(), (std::vector<std::string>{GetParam().member}));

  records->clear();
  const auto committed = commit_merge();
  // Resolving does not finish the merge; it only removes the conflict that would make the commit
  // return MergeCommitConflicted.
  ASSERT_TRUE(committed) << committed.error().display();
  const auto* made = std::get_if<MergeCommitCommitted>(&*committed);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->revision.size(), 64u);
  EXPECT_EQ(service.after_commit_message, "Merge feature");
  EXPECT_EQ(service.after_commit_revision, made->revision);
  EXPECT_FALSE(service.active.has_value());
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status", "commit"}));
  // Nothing is left in progress.
  const auto again = backend_merge_abort_call({work, "tester", {}}, scope);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("No merge is in progress"), std::string::npos);
  EXPECT_EQ(read("a.txt"), GetParam().content);
  EXPECT_EQ(read("b.txt"), "feature\n");
}

// Only the middle line of a.txt differs between the branches: "mine" keeps "main", the branch
// merged into, and "theirs" takes "feature", the branch merged from.
INSTANTIATE_TEST_SUITE_P(Sides, ResolveBySide,
                         ::testing::Values(SideCase{ConflictAction::ResolveMine, "merge-resolve-mine",
                                                    "one\nmain\nthree\n"},
                                           SideCase{ConflictAction::ResolveTheirs, "merge-resolve-theirs",
                                                    "one\nfeature\nthree\n"}));

TEST_F(ConflictFlows, ContentIsWrittenResolvedAndCommitted) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // The content must be in the file before merge-resolve runs, as the engine would otherwise find
  // the conflict markers. No active operation is set here, so the merge kind comes from the status
  // alone.
  const auto resolved =
      resolve_conflicted_path(service, queries, "a.txt", {Case::Content, "one\nboth\nthree\n"}, scope);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status", "merge-resolve"}));
  expect_changes_published_once();
  const auto committed = commit_merge();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_TRUE(std::holds_alternative<MergeCommitCommitted>(*committed));
  EXPECT_EQ(read("a.txt"), "one\nboth\nthree\n");
}

// Asks twice with the same active operation. The first call must leave that operation in place,
// because finalising without one answers false and the merge would never be committed.
TEST_F(ConflictFlows, FinalisingAfterTheLastConflictCommitsTheMerge) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
  const RegisterProjectOperation registry = []() -> std::expected<std::unique_ptr<ProjectOperationRegistration>,
                                                                   vcs::VcsError> {
    return std::make_unique<ProjectOperationRegistration>();
  };
  auto finished = backend_finalize_if_resolved(service, queries, registry, scope);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_FALSE(*finished) << "a.txt is still in conflict";
  ASSERT_TRUE(run_conflict_call(ConflictOperationKind::Merge, ConflictAction::ResolveTheirs,
                                {work, "tester", {"a.txt"}}, scope));
  finished = backend_finalize_if_resolved(service, queries, registry, scope);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_TRUE(*finished);
  EXPECT_FALSE(service.active.has_value());
  EXPECT_EQ(service.after_commit_message, "Merge feature");
  EXPECT_EQ(read("a.txt"), "one\nfeature\nthree\n");
}

TEST_F(ConflictFlows, ResolvedWithMarkersLeftIsRefusedWithoutReloadOrRetry) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // Case::Resolved declares the file finished as it stands and writes nothing, so the markers of
  // the merge are still in a.txt. Merge has cherry-pick as its fallback, yet it is not tried for
  // this refusal: the list ends at merge-resolve.
  const auto refused = resolve_conflicted_path(service, queries, "a.txt", {Case::Resolved, {}}, scope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status", "merge-resolve"}));
  EXPECT_TRUE(service.calls.empty());
  EXPECT_TRUE(service.published.empty());
  EXPECT_EQ(service.live_guards, 0);
  // The merge commit sees the conflict and makes no engine call.
  records->clear();
  const auto outcome = commit_merge();
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* conflicted = std::get_if<MergeCommitConflicted>(&*outcome);
  ASSERT_NE(conflicted, nullptr);
  EXPECT_EQ(conflicted->paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status"}));
  // The operation stays active so that the user can still resolve the path and commit later.
  EXPECT_TRUE(service.active.has_value());
}

TEST_F(ConflictFlows, TheFallbackRunsOnceAndTheLastResultCounts) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // No merge reported: cherry-pick first, then revert; both are the wrong
  // kind for this branch merge.
  answer_status({});
  // With no active operation and no merge in the status, the choice is cherry-pick with revert as
  // fallback. Both are run, and the error handed back is the one from revert.
  const auto refused = resolve_conflicted_path(service, queries, "a.txt", {Case::Resolved, {}}, scope);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_invalid_merge_type_error(refused.error()));
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"cherry-pick-resolve", "revert-resolve"}));
  EXPECT_TRUE(service.published.empty());

  records->clear();
  // The active revert outranks the status, which now claims a merge. A revert has no fallback, so
  // one refused call ends the attempt.
  service.active = ActiveOperation{ActiveOperation::Kind::Revert, "", "subject"};
  answer_status({true, {}});
  ASSERT_FALSE(resolve_conflicted_path(service, queries, "a.txt", {Case::Resolved, {}}, scope));
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"revert-resolve"}));
}

TEST_F(ConflictFlows, AFailedStatusProbeTakesNoGuard) {
  queries.status_scanned = [](const fs::path&, const std::string&,
                              const LogScope&) -> std::expected<ScannedStatus, vcs::VcsError> {
    return std::unexpected(vcs::VcsError::internal("status emitted no revision event"));
  };
  const auto failed = resolve_conflicted_path(service, queries, "a.txt", {Case::Resolved, {}}, scope);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "status emitted no revision event");
  ASSERT_FALSE(backend_merge_unresolve(service, queries, {"a.txt"}, scope));
  // Counts guards ever taken, not live ones: a guard taken and released again would also leave the
  // live count at zero.
  EXPECT_EQ(service.guards_taken, 0);
  EXPECT_TRUE(records->operations().empty());
}

TEST_F(ConflictFlows, UnresolveReturnsAResolvedPathToTheConflict) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  ASSERT_TRUE(run_conflict_call(ConflictOperationKind::Merge, ConflictAction::ResolveMine, {work, "tester", {"a.txt"}},
                                scope));
  // Drops whatever was recorded up to here, so that the checks below count only what the unresolve
  // itself does.
  service.calls.clear();
  service.published.clear();
  records->clear();
  const auto unresolved = backend_merge_unresolve(service, queries, {"a.txt"}, scope);
  ASSERT_TRUE(unresolved) << unresolved.error().display();
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status", "merge-unresolve"}));
  expect_changes_published_once();
  const auto status = engine_scanned_status(work, "tester", scope);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->entries.size() >= 1, true);
  bool conflicted = false;
  // State 8 is the conflicted state. The suffix comparison lets the engine report the path with
  // leading folders.
  for (const auto& e : status->entries) conflicted = conflicted || (e.path.ends_with("a.txt") && e.state == 8);
  EXPECT_TRUE(conflicted);
}

// Unresolve uses the same order of kinds as resolve. After both calls fail there is no reload,
// since nothing changed.
TEST_F(ConflictFlows, UnresolveFallsBackOnceFromCherryPickToRevert) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  answer_status({});
  const auto refused = backend_merge_unresolve(service, queries, {"a.txt"}, scope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"cherry-pick-unresolve", "revert-unresolve"}));
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ConflictFlows, AbortRestoresClearsAndPublishesChangesAndTree) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
  // The status taken first serves two ends: it picks the merge kind and shows whether any entry
  // blocks the abort. The conflicted a.txt and the merged b.txt must not count as blocking.
  const AbortOutcome outcome = backend_merge_abort(service, queries, scope);
  ASSERT_TRUE(std::holds_alternative<AbortAborted>(outcome))
      << (std::holds_alternative<AbortFailed>(outcome) ? std::get<AbortFailed>(outcome).error.display() : "blocked");
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"status", "merge-abort"}));
  EXPECT_EQ(read("a.txt"), "one\nmain\nthree\n");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
  EXPECT_FALSE(service.active.has_value());
  // The reloads run in this order, and one publication then covers both slices, so listeners are
  // not told of a half-reloaded state.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"reload_state", "load_changes(scan)", "reload_history"}));
  ASSERT_EQ(service.published.size(), 1u);
  EXPECT_EQ(service.published[0], (std::vector<StateSlice>{StateSlice::Changes, StateSlice::Tree}));
  EXPECT_EQ(service.live_guards, 0);
}

TEST_F(ConflictFlows, AbortIsBlockedByChangesOutsideTheMerge) {
  service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
  // No merge is needed, as the stub supplies the blocking entry: last flag alone and state 2, the
  // first row of the AbortBlockingEntry table. The flow must stop at it before taking a guard or
  // calling the engine.
  answer_status({true, {{"c.txt", {false, false, false, true}, 2}}});
  const AbortOutcome outcome = backend_merge_abort(service, queries, scope);
  const auto* blocked = std::get_if<AbortBlockedOutcome>(&outcome);
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->text, "Abort blocked \u2014 working copy has changes that would be lost: " +
                               std::string(kAbortBlockedText));
  EXPECT_EQ(service.guards_taken, 0);
  EXPECT_TRUE(records->operations().empty());
  EXPECT_TRUE(service.active.has_value());
}

// The engine's abort has succeeded by the time the history reload fails. The active operation must
// therefore be cleared although the outcome is a failure; keeping it would show a merge that no
// longer exists.
TEST_F(ConflictFlows, AbortWhoseHistoryReloadFailsIsFailedButCleared) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
  service.history_result = std::unexpected(vcs::VcsError::internal("history down"));
  const AbortOutcome outcome = backend_merge_abort(service, queries, scope);
  const auto* failed = std::get_if<AbortFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.display(), "history down");
  EXPECT_FALSE(service.active.has_value());
  // The failing reload_history is the third call, so the two reloads before it did run; only the
  // publication is skipped.
  EXPECT_EQ(service.calls.size(), 3u);
  EXPECT_TRUE(service.published.empty());
}

TEST_F(ConflictFlows, AbortOfTheWrongKindFallsBackAndKeepsTheActiveOperation) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  service.active = ActiveOperation{ActiveOperation::Kind::Merge, "feature", ""};
  // Hides the real merge from the flow, so it picks cherry-pick and then revert. As neither ends
  // the merge, the operation must stay active and b.txt must stay on disk.
  answer_status({});
  const AbortOutcome outcome = backend_merge_abort(service, queries, scope);
  ASSERT_TRUE(std::holds_alternative<AbortFailed>(outcome));
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"cherry-pick-abort", "revert-abort"}));
  EXPECT_TRUE(service.active.has_value());
  EXPECT_TRUE(fs::exists(work / "b.txt"));
}

// The content write: only below the project or the application's temporary
// folder; nothing else happens when it is refused or fails.
TEST_F(ConflictFlows, ContentWritesOnlyInsideTheProjectOrTheAppTempFolder) {
  const fs::path outside = fs::path(dir.path()) / "outside";
  const fs::path app_temp = fs::path(dir.path()) / "app-temp";
  fs::create_directories(outside);
  fs::create_directories(app_temp);
  // The link's own path lies inside the project but leads out of it, so comparing path text alone
  // would let "escape/z.txt" through.
  fs::create_directory_symlink(outside, work / "escape");
  answer_status({});
  struct Row {
    std::string path;
    bool written;
  };
  // The refused rows leave the project by a relative path, an absolute path and a link; the fourth
  // stays inside but names a folder that does not exist, and the write does not create it. An
  // absolute path is no obstacle in itself, as the last row shows.
  const Row rows[] = {
      {"../outside/x.txt", false},
      {(outside / "y.txt").string(), false},
      {"escape/z.txt", false},
      {"missing-folder/x.txt", false},
      {(app_temp / "merged.txt").string(), true},
  };
  for (const auto& row : rows) {
    records->clear();
    const auto result =
        resolve_conflicted_path(service, queries, row.path, {Case::Content, "bytes"}, scope, app_temp);
    // The result is not checked for a written row, because the stubbed status leads to the wrong
    // kind of engine call. The file's bytes and a recorded operation show that the write came
    // first and the flow went on.
    if (row.written) {
      EXPECT_EQ(::vossel::testing::read_file(row.path), "bytes");
      EXPECT_FALSE(records->operations().empty()) << row.path;
    } else {
      ASSERT_FALSE(result) << row.path;
      EXPECT_TRUE(result.error().display().starts_with("write resolved content: ")) << result.error().display();
      EXPECT_TRUE(records->operations().empty()) << row.path;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // An empty content gives an empty file.
  (void)resolve_conflicted_path(service, queries, "empty.txt", {Case::Content, ""}, scope);
  EXPECT_TRUE(fs::exists(work / "empty.txt"));
  EXPECT_EQ(fs::file_size(work / "empty.txt"), 0u);
}

}  // namespace
}  // namespace tw2::vossel::resolve_test
