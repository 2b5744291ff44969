// The merge start on real diverged branches: a conflict leaves the engine
// merging and commits nothing; a clean merge is committed by the merge
// commit operation.

#include "change_fixture.hpp"
#include "flush_failure.hpp"
#include "resolve_fixture.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"

namespace tw2::vossel::change_test {
namespace {

// Runs merge starts, branch creation and branch switching against a real repository, with a
// `FakeService` supplying the service hooks. Each merge test first makes "feature" and "main"
// diverge, then hands `backend_merge_start` a callback that stands for the commit step. The result
// is checked from two sides that must agree: the service's `active` record and the repository's
// own state as `backend_status` reads it. The branch test follows the same pattern, with the
// branch calls routed to handlers registered in `SetUp`.
struct MergeStart : resolve_test::ConflictRepository {
  MergeStart() { service.source_head = std::string(64, 'f'); }
  // The base class is built before this member, so `work` is ready here; the constructor body runs
  // after it, so `source_head` can be set there.
  FakeService service{work};
};

TEST_F(MergeStart, AConflictLeavesTheMergeInProgressWithoutACommit) {
  // Both sides give a.txt a different second line, "feature" against "main", so neither can be
  // taken without a decision.
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  bool committed = false;
  // The callback reports success, so a wrong call would show only through the flag.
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
  // `first` holds the merged source and `second` the branch it goes into.
  EXPECT_EQ(service.active->first, "feature");
  EXPECT_EQ(service.active->second, "main");
  // The guards are released when the start returns, even though the merge itself stays open.
  EXPECT_EQ(service.live_guards.load(), 0);
  auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->merge_in_progress);
}

// A start the engine refuses over a merge already in progress leaves that
// merge's record: its commit is still named after its source.
TEST_F(MergeStart, AFailedStartOverAnInterruptedMergeKeepsItsRecord) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  // Both starts share this callback; a call fails the test at once, though execution goes on.
  auto no_commit = [](VosselServiceHooks&, const LogScope&) -> std::expected<void, vcs::VcsError> {
    ADD_FAILURE() << "no merge commit expected";
    return {};
  };
  auto first = backend_merge_start(service, LogScope{}, "feature", no_commit);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(*first, MergeStartOutcome::Conflicts);
  // A copy, not a reference, so the later comparison notices if the second start clears or
  // rewrites the record.
  const std::optional<ActiveOperation> interrupted = service.active;
  ASSERT_TRUE(interrupted.has_value());

  // The second start sees a different source head, so it is not a plain repeat of the first.
  service.source_head = std::string(64, 'e');
  auto second = backend_merge_start(service, LogScope{}, "feature", no_commit);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().user_message(), "Commit or revert your changed files before merging");
  EXPECT_EQ(service.active, interrupted);
  EXPECT_EQ(merge_commit_message(service.active), "Merge feature");
  EXPECT_EQ(service.live_guards.load(), 0);
  auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->merge_in_progress);
}

// The engine has begun the merge before the flush fails: the start fails,
// but the merge stays on record, or its commit could not be finished and its
// conflicts would show as left over from nothing.
TEST_F(MergeStart, AFlushFailingAfterTheStartFailsItButKeepsTheMergeOnRecord) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  auto no_commit = [](VosselServiceHooks&, const LogScope&) -> std::expected<void, vcs::VcsError> {
    ADD_FAILURE() << "no merge commit expected";
    return {};
  };
  // A default `std::expected` holds a value, so the failure checked below can only come from the
  // start. It is declared outside the block to outlive the failing flush.
  std::expected<MergeStartOutcome, vcs::VcsError> outcome;
  {
    // The block limits the failure to the start: the status read below runs after this object is
    // gone.
    flush_test::FailedFlushAfter failing(work, "merge-start");
    outcome = backend_merge_start(service, LogScope{}, "feature", no_commit);
    // Without this check, a start that failed for another reason would pass as a flush failure.
    ASSERT_TRUE(failing.failed_a_flush());
  }
  ASSERT_FALSE(outcome.has_value());
  auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->merge_in_progress);
  ASSERT_TRUE(service.active.has_value());
  EXPECT_EQ(merge_commit_message(service.active), "Merge feature");
  EXPECT_EQ(service.live_guards.load(), 0);
}

TEST_F(MergeStart, ACleanMergeIsCommittedByTheMergeCommit) {
  // The sides touch different files, so nothing overlaps and no conflict arises.
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  // Here the real commit step is passed, so the start goes on to commit within the same call.
  auto outcome = backend_merge_start(service, LogScope{}, "feature", merge_commit_step(queries));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, MergeStartOutcome::MergedAndCommitted);
  EXPECT_EQ(read("b.txt"), "feature\n");
  EXPECT_EQ(read("c.txt"), "main\n");
  // A finished merge leaves no record, unlike the conflict case, where it must stay.
  EXPECT_FALSE(service.active.has_value());
  auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->merge_in_progress);
}

}  // namespace
}  // namespace tw2::vossel::change_test

namespace tw2::vossel::change_test {
namespace {

// Branch create and switch with the engine's own calls standing in for the
// client's missing ones.
struct RealBranches : resolve_test::ConflictRepository {
  FakeService service{work};
  StandInEntries entries;

  void SetUp() override {
    // This override replaces the base's `SetUp`, so the base has to be called explicitly.
    resolve_test::ConflictRepository::SetUp();
    entries.on(MissingEngineOperation::BranchCreate, [this](const EngineCallRecord& r, client::VosselEventCallback cb) {
      // The arguments arrive type-erased; a cast to any other type than the one stored throws.
      const auto& a = std::any_cast<const change_engine::VosselBranchCreateArgs&>(r.arguments);
      auto created = engine_call(::vossel::branch::create(::vossel::branch::VosselBranchCreateArgs{a.branch, "", std::nullopt}, work));
      // The engine's code and message are passed on unchanged, so a refusal reaches the caller
      // too; a missing message becomes empty text.
      return resolved_call(cb, created.code, {}, created.message.value_or(""));
    });
    entries.on(MissingEngineOperation::BranchSwitch, [this](const EngineCallRecord& r, client::VosselEventCallback cb) {
      ::vossel::sync::VosselBranchSwitchArgs to;
      // Only the branch name is carried over; the other switch arguments keep their defaults.
      to.branch = std::any_cast<const change_engine::VosselBranchSwitchArgs&>(r.arguments).branch;
      auto switched = engine_call(
          ::vossel::branch_switch::switch_branch_call(to, work, ::vossel::client::detail::local_sync_services()));
      return resolved_call(cb, switched.code, {}, switched.message.value_or(""));
    });
  }
};

TEST_F(RealBranches, CreateWithAndWithoutCheckoutEndsOnTheAskedBranch) {
  // The commit gives the new branches a revision to start from.
  ASSERT_NO_FATAL_FAILURE(commit_files({{"a.txt", "base\n"}}, "base"));
  auto branch_now = [&] {
    auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
    // A failed status read gives "?", which cannot match "feature" below.
    return status ? status->branch_name : std::string("?");
  };
  const std::string before = branch_now();
  // With `false` the branch is made but the working copy stays where it was; with `true` below it
  // moves to the new branch.
  ASSERT_TRUE(backend_branch_create(service, LogScope{}, "topic", false).has_value());
  EXPECT_EQ(branch_now(), before);
  ASSERT_TRUE(backend_branch_create(service, LogScope{}, "feature", true).has_value());
  EXPECT_EQ(branch_now(), "feature");
  // Switches back to the name read at the start, so the test does not depend on what the first
  // branch is called.
  ASSERT_TRUE(backend_branch_switch(service, work, before, LogScope{}).has_value());
  EXPECT_EQ(branch_now(), before);
  EXPECT_EQ(service.live_guards.load(), 0);
}

}  // namespace
}  // namespace tw2::vossel::change_test
