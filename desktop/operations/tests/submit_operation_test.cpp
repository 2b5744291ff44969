/*
 * Submits to a scripted Vossel back end through run_vossel_submit and checks what comes back. A
 * test loads the back end's answers into the fixture (`pushes`, `sync_answer`, `fail`, `paths`),
 * submits, then reads the outcome JSON, the operation events, the bar positions, the refreshed
 * slices and the analytics. Push answers are used up in order, and a push that finds none left is
 * accepted. Once the commit exists, a push or recovery that goes wrong is an outcome carrying the
 * commit id, not a reply error; refusals before that come back as errors. Recorded events pile up
 * within a test, so some tests clear them or look at the last one.
 */
#include <gtest/gtest.h>

#include "bodies_fixture.hpp"
#include "tw2/operations/submit_operation.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;
using Sync = VosselOperations::SyncState;

// The Vossel project is registered before each test, so args() names a project that exists. Tests
// that need another selection or project change a copy of args() and call run_vossel_submit
// themselves.
struct SubmitTest : BodiesTest {
  void SetUp() override { repos->add_vossel(kVosselProject); }
  SubmitArgs args() {
    SubmitArgs a;
    a.project_id = kVosselProject;
    a.message = "shots";
    a.selection = SelectionAll{};
    return a;
  }
  // For submits expected to give an outcome. A reply error fails the test with its text and yields
  // a null JSON value, so the caller's comparison fails too instead of reading a missing value.
  // The JSON is ordered, so comparing dump() also pins the order of the keys.
  nlohmann::ordered_json submit() {
    auto out = run_vossel_submit(env, args());
    EXPECT_TRUE(out) << out.error();
    return out ? *out : nlohmann::ordered_json();
  }
  vcs::VcsError rejected() { return vcs::VcsError::internal("push rejected: the branch moved"); }
};

TEST_F(SubmitTest, APushedSubmit) {
  // No push answer is scripted here, so the first push is accepted and no recovery runs.
  EXPECT_EQ(submit().dump(), R"({"type":"pushed","commitId":"r1"})");
  EXPECT_EQ(started_payload()["title"], "Submit");
  EXPECT_EQ(started_payload()["icon"]["name"], "upload");
  EXPECT_EQ(started_payload()["cancelable"], false);
  EXPECT_EQ(slices, (Strings{"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                             "vcs://state/pull_state"}));
  // The commit and the push share the first 60 % of the bar.
  EXPECT_EQ(bar_positions(), (std::vector<float>{0.6f, 0.6f}));
  // This stops the test on a wrong count, because the next lines index into the list.
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "vossel_changes_submitted");
  EXPECT_EQ(analytics[0].properties["file_count_bucket"], "1-10");
  EXPECT_EQ(analytics[0].properties["duration_bucket"], "<1s");
}

TEST_F(SubmitTest, AServerMergeWithoutRevisionsGivesAnEmptyServerRevision) {
  // The flag marks a merge made by the server and the list holds its revisions. The last one is
  // reported, so {"s1","s2"} gives "s2"; an empty list gives "" and the key stays in the reply.
  vossel->pushes = {VosselOperations::PushResult{true, {}}};
  EXPECT_EQ(submit().dump(), R"({"type":"serverMerged","commitId":"r1","serverRevision":""})");
  vossel->pushes = {VosselOperations::PushResult{true, {"s1", "s2"}}};
  EXPECT_EQ(submit()["serverRevision"], "s2");
}

TEST_F(SubmitTest, ARefusedPushRecoversOrStopsAsTheSettingSays) {
  // Only the first push is refused. With no setting written, the submit syncs and pushes again,
  // and that second push finds the list empty and is accepted.
  vossel->pushes = {std::unexpected(rejected())};
  EXPECT_EQ(submit().dump(), R"({"type":"recovered","commitId":"r1"})");
  // Commit and refused push, the recovery's sync, the second push.
  EXPECT_EQ(bar_positions(), (std::vector<float>{0.6f, 0.6f, 0.8f, 1.0f}));

  // The file is written between two submits on the same environment, and the second already obeys
  // it: no sync follows the refused push, and the push's own error goes into the outcome.
  write_file(env.data_dir / "application.ini", "[vossel]\nsync_after_submit = false\n");
  vossel->pushes = {std::unexpected(rejected())};
  EXPECT_EQ(submit().dump(),
            R"({"type":"notPushed","commitId":"r1","error":"push rejected: the branch moved"})");
  // The reply is an outcome, yet analytics counts a commit that was not pushed as a failed
  // operation.
  EXPECT_EQ(analytics.back().name, "vossel_operation_failed");
}

// The commit is made: texts that are not UTF-8 are written lossily rather
// than turning the outcome into a reply error.
TEST_F(SubmitTest, OutcomeTextsThatAreNotUtf8StayWritable) {
  // A lone \xe9 is not valid UTF-8, and dump() throws on such text by default, so it has to be
  // replaced before the reply is written. The three bytes in `shown` are U+FFFD, the replacement
  // character.
  const std::string bad = "caf\xe9", shown = "caf\xef\xbf\xbd";
  vossel->pushes = {std::unexpected(rejected())};
  vossel->sync_answer = Sync{Sync::Kind::Conflicts, 0, {bad}};
  EXPECT_EQ(submit().dump(), R"({"type":"recoveryConflicts","commitId":"r1","paths":[")" + shown + R"("]})");

  vossel->pushes = {std::unexpected(rejected())};
  vossel->sync_answer = std::unexpected(vcs::VcsError::internal(bad));
  EXPECT_EQ(submit().dump(), R"({"type":"recoveryFailed","commitId":"r1","error":")" + shown + R"("})");

  // With the sync switched off the bad text comes from the push error itself, the third way such
  // text can reach an outcome after conflict paths and sync errors.
  write_file(env.data_dir / "application.ini", "[vossel]\nsync_after_submit = false\n");
  vossel->pushes = {std::unexpected(vcs::VcsError::internal(bad))};
  EXPECT_EQ(submit().dump(), R"({"type":"notPushed","commitId":"r1","error":")" + shown + R"("})");
}

// Four submits share one fixture, so its counters add up over them: `sync_forces` ends with four
// entries, one sync for each submit.
TEST_F(SubmitTest, RecoveryOutcomes) {
  vossel->pushes = {std::unexpected(rejected())};
  vossel->sync_answer = Sync{Sync::Kind::Conflicts, 0, {"a.exr"}};
  EXPECT_EQ(submit().dump(), R"({"type":"recoveryConflicts","commitId":"r1","paths":["a.exr"]})");
  EXPECT_EQ(analytics.back().properties["error_category"], "conflict");
  EXPECT_TRUE(vossel->pushes.empty());

  vossel->pushes = {std::unexpected(rejected())};
  // Here the sync went through but left two conflicted files, so the outcome carries a count
  // instead of paths. The merge store is refreshed once; the total of 1 also shows that the
  // stopped sync above did not refresh it.
  vossel->sync_answer = Sync{Sync::Kind::SyncedWithConflicts, 2, {}};
  EXPECT_EQ(submit().dump(), R"({"type":"recoverySyncedWithConflicts","commitId":"r1","conflicted":2})");
  EXPECT_EQ(vossel->merge_store_refreshes, 1);

  vossel->pushes = {std::unexpected(rejected())};
  vossel->sync_answer = std::unexpected(vcs::VcsError::internal("offline"));
  EXPECT_EQ(submit().dump(), R"({"type":"recoveryFailed","commitId":"r1","error":"offline"})");

  // Two refusals: the first push, then the one after the sync. A sync that finds nothing new still
  // leads to the second push, and the error reported is the later one.
  vossel->pushes = {std::unexpected(rejected()), std::unexpected(vcs::VcsError::internal("still moved"))};
  vossel->sync_answer = Sync{Sync::Kind::AlreadyCurrent, 0, {}};
  EXPECT_EQ(submit()["error"], "still moved");
  // The recovery never forces its way over files changed on both sides.
  EXPECT_EQ(vossel->sync_forces, (std::vector<bool>(4, false)));
}

TEST_F(SubmitTest, CancellingDuringThePushEndsTheRecovery) {
  // With this setting a refused push would end as notPushed. The cancel takes precedence, so the
  // outcome is recoveryFailed with "Cancelled".
  write_file(env.data_dir / "application.ini", "[vossel]\nsync_after_submit = false\n");
  vossel->cancel_on_push = true;
  vossel->pushes = {std::unexpected(rejected())};
  EXPECT_EQ(submit().dump(), R"({"type":"recoveryFailed","commitId":"r1","error":"Cancelled"})");
}

TEST_F(SubmitTest, NothingToCommit) {
  // Without any path the submit is refused before an operation starts: an error reply and no
  // operation events, but still one failure in analytics.
  vossel->paths.clear();
  EXPECT_EQ(nlohmann::json::parse(run_vossel_submit(env, args()).error())["category"], "nothing_to_commit");
  EXPECT_TRUE(op_events().empty());
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "vossel_operation_failed");
  analytics.clear();

  vossel->paths = {"a"};
  // Now there is a path and the back end itself reports nothing to commit. The operation has
  // started by then, so it finishes normally with an outcome, refreshes no slice and records no
  // failure.
  vossel->fail = vcs::VcsError(vcs::vcs_errors::NothingToCommit{});
  EXPECT_EQ(submit().dump(), R"({"type":"nothingToCommit"})");
  EXPECT_EQ(op_events().back(), "op:finished");
  EXPECT_TRUE(slices.empty());
  EXPECT_TRUE(analytics.empty());

  // Other commit errors are not softened: the reply is an error, the operation ends as failed and
  // analytics records it.
  vossel->fail = vcs::VcsError(vcs::vcs_errors::ConflictsInIndex{});
  EXPECT_FALSE(run_vossel_submit(env, args()));
  EXPECT_EQ(op_events().back(), "op:failed");
  EXPECT_EQ(analytics.back().name, "vossel_operation_failed");
}

// The back end hands a chosen path without a change on as it is: the submit
// refreshes once, then leaves it out, and with nothing else chosen has
// nothing to commit.
TEST_F(SubmitTest, AChosenPathWithoutAChangeIsLeftOut) {
  auto a = args();
  a.selection = SelectionPaths{{"nochange.txt"}};
  vossel->paths = {"nochange.txt"};
  auto refused = run_vossel_submit(env, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(nlohmann::json::parse(refused.error())["category"], "nothing_to_commit");
  EXPECT_EQ(vossel->disk_move_runs, 1);
  EXPECT_TRUE(op_events().empty());
  EXPECT_TRUE(vossel->commits.empty());

  vossel->paths = {"nochange.txt", "shot.exr"};
  // Only shot.exr has a change entry, so of the two chosen paths it alone reaches the commit.
  vossel->changes = {VosselOperations::ChangeEntry{.path = "shot.exr", .previous_path = std::nullopt, .status = 2}};
  a.selection = SelectionPaths{{"nochange.txt", "shot.exr"}};
  ASSERT_TRUE(run_vossel_submit(env, a));
  ASSERT_EQ(vossel->commits.size(), 1u);
  EXPECT_EQ(vossel->commits[0].paths, (Strings{"shot.exr"}));
}

TEST_F(SubmitTest, ARunningOperationRefusesTheSubmitEvenDuringAPushAndRecordsTheFailure) {
  for (const char* kind : {"push", "pull"}) {
    SCOPED_TRACE(kind);
    analytics.clear();
    auto running = h.operations->begin(new_operation_record(kind, kind, "Running", kVosselProject, "Shots"));
    ASSERT_TRUE(running);
    auto refused = run_vossel_submit(env, args());
    // Finished before the assertions, so a failing one cannot leave this operation running and the
    // next round can begin its own.
    h.operations->finish(**running);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Another operation is running in this project (Running)"), std::string::npos)
        << refused.error();
    EXPECT_TRUE(vossel->commits.empty());
    ASSERT_EQ(analytics.size(), 1u);
    EXPECT_EQ(analytics[0].name, "vossel_operation_failed");
    EXPECT_EQ(analytics[0].properties["operation"], "submit");
  }
}

// Refusals before the operation starts are failed submits too.
TEST_F(SubmitTest, AnUnknownProjectRecordsAFailedSubmit) {
  auto a = args();
  // No project is registered under this id, so the lookup fails before an operation begins.
  a.project_id = "00000000-0000-4000-8000-000000000000";
  ASSERT_FALSE(run_vossel_submit(env, a));
  EXPECT_TRUE(op_events().empty());
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "vossel_operation_failed");
  EXPECT_EQ(analytics[0].properties["operation"], "submit");
}

TEST_F(SubmitTest, GitProjectsAreRefusedAndAnEmptySlotSaysSo) {
  repos->add_git(kGitProject, "", make_repo(tmp.path() / "g"));
  write_file(tmp.path() / "g" / "x.txt", "x\n");
  auto a = args();
  a.project_id = kGitProject;
  EXPECT_EQ(run_vossel_submit(env, a).error(), "this operation is Vossel-only");
  // The project is still registered; only the back end is gone. Each of the two refusals in this
  // test adds one analytics event.
  env.vossel = nullptr;
  EXPECT_EQ(run_vossel_submit(env, args()).error(), "the Vossel back end is not part of this build");
  EXPECT_EQ(analytics.size(), 2u);
}

}  // namespace
}  // namespace tw2::operations::test
