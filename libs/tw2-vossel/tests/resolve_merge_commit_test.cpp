/*
 * Checks how a pending merge becomes a commit: the message and metadata built for it, the early
 * exits, and the state left behind on success or failure. A commit starts with a status query;
 * conflicts or an absence of changes end it there, otherwise a guard is taken, the engine commits
 * and flushes, and the after-commit work runs under the same guard. The tests mix stubbed statuses
 * with real merges made by the fixture. The active operation is the state to watch: it must go
 * once the merge is over and stay while it is not.
 */
#include "tw2/vossel/resolve_merge_commit.hpp"

#include <gtest/gtest.h>

#include "flush_failure.hpp"
#include "resolve_fixture.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/resolve_flows.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel::resolve_test {
namespace {

using OpKind = ActiveOperation::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A merge uses its source name, a revert its quoted subject. Fields that do not belong to the kind
// are ignored: the merge with an empty source and "x" as subject gives just "Merge", as do a sync
// and no operation at all.
TEST(MergeCommitMessage, Table) {
  struct Row {
    std::optional<ActiveOperation> active;
    const char* message;
  };
  const Row rows[] = {
      {ActiveOperation{OpKind::Merge, "feature", ""}, "Merge feature"},
      {ActiveOperation{OpKind::Merge, "", "x"}, "Merge"},
      {ActiveOperation{OpKind::Revert, "r", "Fix the door"}, "Revert \"Fix the door\""},
      {ActiveOperation{OpKind::Sync, "", ""}, "Merge"},
      {std::nullopt, "Merge"},
  };
  for (const auto& row : rows) EXPECT_EQ(merge_commit_message(row.active), row.message);
}

TEST(MergeCommitMetadata, TheApplicationUserIsTrimmedAndDroppedWhenBlank) {
  const Pairs base{{"created-by", "alice"}, {"committed-by", "alice"}};
  EXPECT_EQ(merge_commit_metadata("alice", std::nullopt), base);
  EXPECT_EQ(merge_commit_metadata("alice", "   "), base);
  EXPECT_EQ(merge_commit_metadata("alice", "\u00A0\t \u3000"), base);
  Pairs with = base;
  with.emplace_back("Tarnwick-User", "Bob Smith");
  EXPECT_EQ(merge_commit_metadata("alice", "  Bob Smith \u2003"), with);
}

class MergeCommit : public ConflictRepository {
 protected:
  RecordingService service{work};

  void answer_status(ScannedStatus status) {
    // Replaces the engine query, so a test that stops at the status leaves the recorder entirely
    // empty.
    queries.status_scanned = [status](const fs::path&, const std::string&,
                                      const LogScope&) -> std::expected<ScannedStatus, vcs::VcsError> {
      return status;
    };
  }
};

TEST_F(MergeCommit, ConflictedPathsComeBackWithForwardSlashesAndNothingIsCommitted) {
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  // Two entries are in conflict, one through the named constant and one through its plain value 8;
  // b.txt with state 2 is merely changed and is left out. The order of the status is kept.
  answer_status({true, {{"Assets\\art\\a.png", {}, kConflictedState}, {"b.txt", {}, 2}, {"c.txt", {}, 8}}});
  const auto outcome = backend_merge_commit(service, queries, scope);
  ASSERT_TRUE(outcome);
  const auto* conflicted = std::get_if<MergeCommitConflicted>(&*outcome);
  ASSERT_NE(conflicted, nullptr);
  EXPECT_EQ(conflicted->paths, (std::vector<std::string>{"Assets/art/a.png", "c.txt"}));
  EXPECT_TRUE(records->all().empty());
  EXPECT_EQ(service.guards_taken, 0);
  EXPECT_TRUE(service.active.has_value());
}

// Takes both conditions: no merge in progress and no entry with a change (state 0). The operation
// is then stale, so it is cleared without a commit. A merge in progress is committed even without
// changed files, as the next test shows.
TEST_F(MergeCommit, NothingChangedAndNoMergeClearsTheActiveOperation) {
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  answer_status({false, {{"same.txt", {}, 0}}});
  const auto outcome = backend_merge_commit(service, queries, scope);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<MergeCommitNoChanges>(*outcome));
  EXPECT_FALSE(service.active.has_value());
  EXPECT_TRUE(records->all().empty());
}

TEST_F(MergeCommit, AMergeWithoutAChangedFileStillCommits) {
  // Both branches make the same change: the merge changes no file.
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "same\n"}}, {{"b.txt", "same\n"}}));
  ASSERT_EQ(merge_without_commit(), 0u);
  // The message follows the service's active operation, not the engine's state: a merge is
  // committed here under a revert's message.
  service.active = ActiveOperation{OpKind::Revert, "", "base"};
  service.app_user = " Bob ";
  const auto outcome = backend_merge_commit(service, queries, scope);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* made = std::get_if<MergeCommitCommitted>(&*outcome);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->revision.size(), 64u);
  EXPECT_EQ(service.after_commit_message, "Revert \"base\"");
  EXPECT_EQ(service.after_commit_revision, made->revision);
  EXPECT_FALSE(service.active.has_value());
  EXPECT_EQ(service.live_guards, 0);
  // Unlike operations(), all() also lists the storage steps. The flush has to come after the
  // commit, and the storage is closed last.
  EXPECT_EQ(records->all(), (std::vector<std::string>{"status", "commit", "storage-open", "storage-flush",
                                                      "storage-close"}));
  // The revision is the newest and records the merge. (This build's history
  // walk sends no metadata entries, so the message and identity metadata
  // cannot be read back here.)
  const auto walked = run_ok("history", [&](vc::VosselEventCallback cb) {
    // A length of 1 limits the walk to the newest revision, which must be the commit just made.
    return vc::revision::history(local_globals(), vc::revision::VosselRevisionHistoryArgs{.length = 1}, cb);
  });
  const auto entries = history_entries_from_events(walked, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].identifier, made->revision);
  EXPECT_TRUE(entries[0].merge_parent.has_value());
  const auto again = backend_merge_abort_call({work, "tester", {}}, scope);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("No merge is in progress"), std::string::npos);
}

// The revision information of a merge names both parents, as the history
// walk does; its first parent's information names no second one.
TEST_F(MergeCommit, RevisionInfoOfTheMergeNamesItsSecondParent) {
  // The branches change different files, so the merge has no conflict and gets two distinct
  // parents.
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  ASSERT_EQ(merge_without_commit(), 0u);
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  const auto outcome = backend_merge_commit(service, queries, scope);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* made = std::get_if<MergeCommitCommitted>(&*outcome);
  ASSERT_NE(made, nullptr);
  const auto walked = run_ok("history", [&](vc::VosselEventCallback cb) {
    return vc::revision::history(local_globals(), vc::revision::VosselRevisionHistoryArgs{.length = 1}, cb);
  });
  const auto entries = history_entries_from_events(walked, false);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].merge_parent.has_value());

  const BackendReadContext context{work, "tester", LogScope{}};
  const auto info = backend_revision_info(context, made->revision);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->parent, entries[0].parent);
  // Two independent reads must agree on the second parent. Comparing it with the first parent as
  // well rules out the same revision being reported twice.
  EXPECT_EQ(info->merge_parent, *entries[0].merge_parent);
  EXPECT_NE(info->merge_parent, info->parent);
  const auto first_parent = backend_revision_info(context, info->parent);
  ASSERT_TRUE(first_parent) << first_parent.error().display();
  // The revision information has no empty value for a missing second parent; it gives 64 zeros,
  // where the history entry leaves its optional unset.
  EXPECT_EQ(first_parent->merge_parent, std::string(64, '0'));
}

TEST_F(MergeCommit, ACleanMergeCommitsItsChangedPathsAndReturnsTheAfterCommitFailure) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  ASSERT_EQ(merge_without_commit(), 0u);
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  // Makes the work after the commit fail. The caller gets that error, but the revision exists, so
  // the operation must be cleared all the same.
  service.after_commit_result = std::unexpected(vcs::VcsError::internal("state reload failed"));
  const auto outcome = backend_merge_commit(service, queries, scope);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "state reload failed");
  EXPECT_EQ(service.after_commit_message, "Merge feature");
  // Only b.txt is listed: the merge brings it in from the feature branch, while c.txt was already
  // committed on main.
  EXPECT_EQ(service.after_commit_paths, (std::vector<std::string>{"b.txt"}));
  EXPECT_FALSE(service.active.has_value()) << "the commit was made";
  EXPECT_EQ(service.live_guards_after_commit, 1) << "the write guard spans the after-commit work";
  EXPECT_EQ(service.live_guards, 0);
}

// The revision is made before the flush fails: the call fails, but the merge
// is over, and a status still showing it in progress would offer to abort
// or resolve a merge the engine no longer has.
TEST_F(MergeCommit, AFlushFailingAfterTheCommitFailsTheCallButEndsTheMerge) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  ASSERT_EQ(merge_without_commit(), 0u);
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  // Declared outside the block so that it outlives the simulated failure. It starts out holding a
  // value, so the later ASSERT_FALSE also proves that the call assigned an error.
  std::expected<MergeCommitOutcome, vcs::VcsError> outcome;
  {
    // The failure lasts only for this scope; the history walk below has to run with working
    // storage again. The check on failed_a_flush keeps the test from passing when no flush was
    // hit.
    flush_test::FailedFlushAfter failing(work, "commit");
    outcome = backend_merge_commit(service, queries, scope);
    ASSERT_TRUE(failing.failed_a_flush());
  }
  ASSERT_FALSE(outcome);
  // Two steps shorter than the list of a successful commit: storage-flush and storage-close are
  // missing.
  EXPECT_EQ(records->all(), (std::vector<std::string>{"status", "commit", "storage-open"}));
  const auto walked = run_ok("history", [&](vc::VosselEventCallback cb) {
    return vc::revision::history(local_globals(), vc::revision::VosselRevisionHistoryArgs{.length = 1}, cb);
  });
  const auto entries = history_entries_from_events(walked, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].merge_parent.has_value()) << "the merge was committed";
  EXPECT_FALSE(service.active.has_value());
  // The after-commit work runs in spite of the failed flush, and it gets the identifier of the
  // revision that history shows.
  EXPECT_EQ(service.after_commit_revision, entries[0].identifier);
  EXPECT_EQ(service.after_commit_paths, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(service.live_guards, 0);
}

TEST_F(MergeCommit, AFailedCommitKeepsTheActiveOperation) {
  const fs::path elsewhere = fs::path(dir.path()) / "not-a-repository";
  fs::create_directories(elsewhere);
  // The service points at a plain folder while the stubbed status reports a merge with a changed
  // file. That carries the flow past its early exits, so it is the engine's commit that fails.
  RecordingService stray(elsewhere);
  stray.active = ActiveOperation{OpKind::Merge, "feature", ""};
  answer_status({true, {{"a.txt", {}, 1}}});
  const auto outcome = backend_merge_commit(stray, queries, scope);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<vcs::vcs_errors::CommandFailed>()) << outcome.error().display();
  EXPECT_TRUE(stray.active.has_value());
  EXPECT_TRUE(stray.calls.empty());
  EXPECT_EQ(stray.live_guards, 0);
  // The guard was taken for the attempt and given back on failure; no after-commit call was made
  // in between.
  EXPECT_EQ(stray.guards_taken, 1);
}

// Counts itself in a counter owned by the test, which must outlive it. The flow holds it through a
// pointer to the base, so the count drops only because the base destructor is virtual.
struct Registration final : ProjectOperationRegistration {
  explicit Registration(int& live) : live_(live) { ++live_; }
  ~Registration() override { --live_; }
  int& live_;
};

TEST_F(MergeCommit, FinaliseRegistersItselfAndAnswersWhetherTheOperationIsFinished) {
  int live = 0;
  // The value -1 means that no status was queried; 0 would mean it was queried without a
  // registration being held.
  int seen_live_in_status = -1;
  const RegisterProjectOperation registry = [&]() -> std::expected<std::unique_ptr<ProjectOperationRegistration>,
                                                                    vcs::VcsError> {
    return std::make_unique<Registration>(live);
  };
  queries.status_scanned = [&](const fs::path&, const std::string&,
                               const LogScope&) -> std::expected<ScannedStatus, vcs::VcsError> {
    seen_live_in_status = live;
    return ScannedStatus{false, {{"a.txt", {}, kConflictedState}}};
  };
  // No active operation: false, no status query.
  auto answer = backend_finalize_if_resolved(service, queries, registry, scope);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(seen_live_in_status, -1);
  // Conflicts left: false, the operation stays.
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  answer = backend_finalize_if_resolved(service, queries, registry, scope);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  // The registration must exist before the status is read and end with the call, hence 1 inside
  // the query and 0 afterwards.
  EXPECT_EQ(seen_live_in_status, 1) << "registered while it works";
  EXPECT_EQ(live, 0);
  EXPECT_TRUE(service.active.has_value());
  // Nothing left: true, cleared.
  answer_status({false, {}});
  answer = backend_finalize_if_resolved(service, queries, registry, scope);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_FALSE(service.active.has_value());
  // Another operation runs: its error, nothing else.
  service.active = ActiveOperation{OpKind::Merge, "feature", ""};
  // The stubbed status would still answer "finished", so the surviving active operation shows that
  // a refused registration stops the flow before the commit step.
  const RegisterProjectOperation busy = []() -> std::expected<std::unique_ptr<ProjectOperationRegistration>,
                                                               vcs::VcsError> {
    return std::unexpected(vcs::VcsError::internal("another operation is running"));
  };
  answer = backend_finalize_if_resolved(service, queries, busy, scope);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "another operation is running");
  EXPECT_TRUE(service.active.has_value());
}

}  // namespace
}  // namespace tw2::vossel::resolve_test
