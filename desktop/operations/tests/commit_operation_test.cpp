/*
 * Sends commits through run_commit_command to a real Git repository and to a Vossel test double,
 * then checks the returned value and its side effects. Each test builds its CommitArgs with args()
 * and reads what the base fixture recorded: op: events, analytics entries, published slices and
 * the double's commits. These records add up over a test, so one that runs the command twice
 * checks the last entry or the total, or clears the list in between. A successful result carries
 * the chosen paths that were left out, so an empty list means that everything chosen was
 * committed.
 */
#include <gtest/gtest.h>

#include "bodies_fixture.hpp"
#include "tw2/operations/commit_operation.hpp"
#include "tw2/projects/flows/commit_first.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;

// Registers one Git and one Vossel project before each test, so the project id alone decides which
// back end a commit reaches. The Git repository sits under the empty path, the project's root;
// tests that need a nested repository add it under its project-relative path.
struct CommitOperationTest : BodiesTest {
  fs::path root;
  void SetUp() override {
    root = make_repo(tmp.path() / "game");
    repos->add_git(kGitProject, "", root);
    repos->add_vossel(kVosselProject);
  }
  // Leaves repo unset, which addresses the repository at the project's root. Tests on a nested
  // repository set it afterwards.
  CommitArgs args(CommitSelection selection, std::string project = kGitProject) {
    CommitArgs a;
    a.project_id = std::move(project);
    a.message = "work";
    a.selection = std::move(selection);
    a.window = "main";
    return a;
  }
};

TEST_F(CommitOperationTest, AGitCommitRunsAsACancelableOperationAndRecordsItsBucket) {
  write_file(root / "a.txt", "a\n");
  write_file(root / "b.txt", "b\n");
  // b.txt is changed too but not chosen, so the exact file list from git show below proves that a
  // path selection takes nothing else along.
  auto done = run_commit_command(env, args(SelectionPaths{{"a.txt"}}));
  ASSERT_TRUE(done) << done.error();
  auto events = op_events();
  EXPECT_EQ(events.front(), "op:started");
  EXPECT_EQ(events.back(), "op:finished");
  auto started = started_payload();
  EXPECT_EQ(started["title"], "Commit");
  EXPECT_EQ(started["kind"], "commit");
  EXPECT_EQ(started["icon"]["name"], "pencil");
  EXPECT_EQ(started["cancelable"], true);
  EXPECT_EQ(git_line(root, {"show", "--name-only", "--format=%s", "HEAD"}), "work\n\na.txt");
  EXPECT_EQ(repos->reconciled, 1);
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "git_changes_committed");
  // One committed file falls into the "1-10" bucket; the entry carries the range instead of the
  // exact count.
  EXPECT_EQ(analytics[0].properties["file_count_bucket"], "1-10");
}

TEST_F(CommitOperationTest, NothingToCommitEndsBeforeAnyOperation) {
  write_file(root / "a.txt", "a\n");
  // Both selections come out empty: a path list without entries, and everything except a.txt when
  // a.txt is the only change.
  for (CommitSelection s : {CommitSelection(SelectionPaths{}), CommitSelection(SelectionAll{{"a.txt"}})}) {
    auto done = run_commit_command(env, args(s));
    ASSERT_FALSE(done);
    // This error is JSON text with a category, unlike the plain sentences that other refusals in
    // these tests return.
    EXPECT_EQ(nlohmann::json::parse(done.error())["category"], "nothing_to_commit");
  }
  EXPECT_TRUE(op_events().empty());
  EXPECT_TRUE(analytics.empty());
  // The status read found a.txt: the page hears of it once, though nothing was committed.
  EXPECT_EQ(slices, (Strings{"vcs://state/changes"}));
}

TEST_F(CommitOperationTest, ANestedRepositoryTitlesItsOperationAndTakesItsOwnPaths) {
  const fs::path nested = make_repo(tmp.path() / "textures");
  repos->add_git(kGitProject, "art/textures", nested);
  write_file(nested / "wall.png", "png\n");
  // The path is project-relative although repo names the nested repository:
  // "art/textures/wall.png" is committed there as wall.png.
  auto a = args(SelectionPaths{{"art/textures/wall.png"}});
  a.repo = "art/textures";
  auto done = run_commit_command(env, a);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->empty());
  EXPECT_EQ(started_payload()["title"], "textures: Commit");
  EXPECT_EQ(started_payload()["repo"], "art/textures");
  EXPECT_NE(git_line(nested, {"show", "--name-only", "--format=", "HEAD"}).find("wall.png"), std::string::npos);
  // The outer repository still has just its initial commit, so the work went to the nested one
  // alone.
  EXPECT_EQ(git_line(root, {"rev-list", "--count", "HEAD"}), "1");
  a.selection = SelectionPaths{{"docs/x.txt"}};
  EXPECT_EQ(run_commit_command(env, a).error(), "docs/x.txt is not inside textures");
}

// A chosen path without a change is reported, project-relative, and the
// rest is committed; the Vossel engine is never handed it.
TEST_F(CommitOperationTest, AChosenPathWithoutAChangeIsLeftOut) {
  const fs::path nested = make_repo(tmp.path() / "textures");
  repos->add_git(kGitProject, "art/textures", nested);
  write_file(nested / "wall.png", "png\n");
  auto a = args(SelectionPaths{{"art/textures/wall.png", "art/textures/gone.png"}});
  a.repo = "art/textures";
  auto git = run_commit_command(env, a);
  ASSERT_TRUE(git) << git.error();
  EXPECT_EQ(*git, (Strings{"art/textures/gone.png"}));
  EXPECT_NE(git_line(nested, {"show", "--name-only", "--format=", "HEAD"}).find("wall.png"), std::string::npos);

  // nochange.txt is in paths but has no entry in changes, so it must come back as left out and be
  // missing from the recorded commit.
  vossel->paths = {"nochange.txt", "shot.exr"};
  vossel->changes = {VosselOperations::ChangeEntry{.path = "shot.exr", .previous_path = std::nullopt, .status = 1}};
  auto done = run_commit_command(env, args(SelectionPaths{{"nochange.txt", "shot.exr"}}, kVosselProject));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (Strings{"nochange.txt"}));
  EXPECT_EQ(vossel->disk_move_runs, 1);
  ASSERT_EQ(vossel->commits.size(), 1u);
  EXPECT_EQ(vossel->commits[0].paths, (Strings{"shot.exr"}));
}

TEST_F(CommitOperationTest, APushLetsACommitInAPullDoesNot) {
  write_file(root / "a.txt", "a\n");
  auto push = h.operations->begin(new_operation_record("push", "push", "Push", kGitProject, "Game"));
  ASSERT_TRUE(push);
  EXPECT_TRUE(run_commit_command(env, args(SelectionAll{})));
  // The push stays open while the commit runs and ends here, so that the pull is the only
  // operation open in the second half.
  h.operations->finish(**push);

  write_file(root / "b.txt", "b\n");
  // With b.txt changed and the state rescanned there is something to commit, so the refusal below
  // comes from the running pull and not from an empty selection.
  ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject][""].git, {}));
  auto pull = h.operations->begin(new_operation_record("pull", "pull", "Pull", kGitProject, "Game"));
  ASSERT_TRUE(pull);
  auto refused = run_commit_command(env, args(SelectionAll{}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Another operation is running in this project (Pull)"), std::string::npos);
  h.operations->finish(**pull);
  // The first entry belongs to the commit made beside the push, the second to the refused one. A
  // refusal by a running operation is thus recorded as a failure, while "nothing to commit"
  // records no entry at all.
  ASSERT_EQ(analytics.size(), 2u);
  EXPECT_EQ(analytics[1].name, "git_operation_failed");
  EXPECT_EQ(analytics[1].properties["operation"], "commit");
}

TEST_F(CommitOperationTest, AVosselCommitPublishesItsFourSlicesOnlyOnSuccess) {
  auto done = run_commit_command(env, args(SelectionAll{}, kVosselProject));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->empty());
  EXPECT_EQ(started_payload()["cancelable"], true);
  EXPECT_EQ(slices, (Strings{"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                             "vcs://state/pull_state"}));
  ASSERT_EQ(vossel->commits.size(), 1u);
  EXPECT_EQ(vossel->commits[0].paths, (Strings{"shot.exr"}));
  EXPECT_EQ(analytics.back().name, "vossel_changes_committed");
  // The Git commit in the first test raises this counter to 1; a Vossel commit leaves it alone.
  EXPECT_EQ(repos->reconciled, 0);

  // Without clearing, the four slices of the successful commit would still be in the list and the
  // check for an empty one would fail.
  slices.clear();
  vossel->fail = vcs::VcsError(vcs::vcs_errors::ConflictsInIndex{});
  EXPECT_FALSE(run_commit_command(env, args(SelectionAll{}, kVosselProject)));
  EXPECT_TRUE(slices.empty());
  EXPECT_EQ(analytics.back().name, "vossel_operation_failed");
}

TEST_F(CommitOperationTest, WithoutTheVosselSideAVosselCommitSaysSo) {
  env.vossel = nullptr;
  EXPECT_EQ(run_commit_command(env, args(SelectionAll{}, kVosselProject)).error(),
            "the Vossel back end is not part of this build");
  // An unknown project id gets its own message even while the Vossel side is null, so callers can
  // tell the two cases apart.
  EXPECT_EQ(run_commit_command(env, args(SelectionAll{}, "00000000-0000-4000-8000-000000000000")).error(),
            "project 00000000-0000-4000-8000-000000000000 is not open");
}

}  // namespace
}  // namespace tw2::operations::test
