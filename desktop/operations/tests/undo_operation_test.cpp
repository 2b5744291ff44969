/*
 * Undoes commits through undo_commits_operation, on real git repositories in a temporary folder
 * and on a scripted Vossel reset plan. The result is true when the undo was made, false when there
 * was nothing to undo or the person declined, and an error when it was refused or failed. The
 * checks follow the order of a run: an empty list, a state still loading and blockers stop it
 * before any operation, then comes the question unless it is skipped, then the cancelable
 * preparation and the reverts, which can no longer be cancelled. Git tests judge the result by
 * HEAD, the index and the files, Vossel tests by the paths reset and the slices refreshed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "bodies_fixture.hpp"
#include "tw2/operations/undo_operation.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;
using commands::PromptResponse;

// Each test gets a fresh repository at `root`, registered as the git project, beside a Vossel
// project. `skip` in args() leaves out the question but not the other checks.
struct UndoTest : BodiesTest {
  fs::path root;
  void SetUp() override {
    root = make_repo(tmp.path() / "game");
    repos->add_git(kGitProject, "", root);
    repos->add_vossel(kVosselProject);
  }
  std::string commit_file(const std::string& path, const std::string& text) {
    write_file(root / path, text);
    commit_all(root, "change " + path);
    return git_line(root, {"rev-parse", "HEAD"});
  }
  UndoCommitsArgs args(std::vector<std::string> ids, bool skip = false, std::string project = kGitProject) {
    UndoCommitsArgs a;
    a.project_id = std::move(project);
    a.commit_ids = std::move(ids);
    a.skip_confirm = skip;
    return a;
  }
  // Porcelain format has two columns, the index first and the working tree second: "D  a.txt" is a
  // staged deletion and "MM w.txt" a file with staged and further unstaged changes. An empty
  // string means no changes and no untracked files.
  std::string status() { return git_line(root, {"status", "--porcelain"}); }
};

TEST_F(UndoTest, OneCommitIsTakenBackAsUncommittedChanges) {
  const std::string c = commit_file("a.txt", "a\n");
  const std::string head = git_line(root, {"rev-parse", "HEAD"});
  // Answers the one question to come. A question without a scripted answer counts as declined,
  // which other tests rely on.
  repos->prompts.answers = {PromptResponse::Continue};
  auto done = undo_commits_operation(env, args({c}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  const auto& prompt = std::get<commands::prompts::Confirm>(repos->prompts.asked.at(0));
  EXPECT_EQ(prompt.title, "Undo Commit");
  EXPECT_EQ(prompt.description, "This will undo this commit by creating new changed files.");
  EXPECT_EQ(prompt.confirm_label, "Undo");
  EXPECT_EQ(git_line(root, {"rev-parse", "HEAD"}), head);  // nothing committed
  // The commit added a.txt, so taking it back deletes the file, and the deletion is left staged
  // for the person to commit.
  EXPECT_EQ(status(), "D  a.txt");
  // Git keeps the state of an unfinished multi-commit revert in this folder; if it stayed behind,
  // the repository would look as if a revert were still in progress.
  EXPECT_FALSE(fs::exists(root / ".git" / "sequencer"));
  // The operation starts cancelable and must switch that off before it ends. The loop looks for an
  // update holding exactly that one field.
  auto events = h.events();
  bool not_cancelable = false;
  for (const auto& e : events)
    if (e.name == "op:progress" && e.payload["update"] == nlohmann::json{{"cancelable", false}}) not_cancelable = true;
  EXPECT_TRUE(not_cancelable);
  EXPECT_EQ(started_payload()["cancelable"], true);
}

TEST_F(UndoTest, APushedCommitIsTakenBackLocallyAndTheServerKeepsIt) {
  const std::string c = commit_file("a.txt", "a\n");
  const fs::path bare = make_bare_clone(root, tmp.path() / "origin.git");
  git_ok(root, {"remote", "add", "origin", bare.string()});
  // With -u the branch also tracks origin/main, so the commit is known locally as pushed, and the
  // undo must still work without rewriting it.
  git_ok(root, {"push", "-q", "-u", "origin", "main"});
  ASSERT_EQ(git_line(bare, {"rev-parse", "main"}), c);
  auto done = undo_commits_operation(env, args({c}, true));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(git_line(root, {"rev-parse", "HEAD"}), c) << "the history is not rewritten";
  EXPECT_EQ(status(), "D  a.txt");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(git_line(bare, {"rev-parse", "main"}), c) << "nothing is pushed";
  EXPECT_EQ(op_events().back(), "op:finished");
}

TEST_F(UndoTest, TheLfsFetchReportsIntoThePreparationsShareOfTheBar) {
  const fs::path seed = make_repo(tmp.path() / "seed");
  // From here *.bin files are committed as small LFS pointers, with their content stored apart.
  git_ok(seed, {"lfs", "track", "*.bin"});
  write_file(seed / "a.bin", std::string(5000, 'a'));
  const std::string c = commit_all(seed, "lfs content");
  const fs::path origin = tmp.path() / "origin.git";
  git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  git_ok(seed, {"remote", "add", "origin", origin.string()});
  git_ok(seed, {"push", "-q", "origin", "main"});
  // A clone without the LFS content, so the undo has to fetch it.
  ::setenv("GIT_LFS_SKIP_SMUDGE", "1", 1);
  // With smudging skipped the checkout leaves the pointer in place of the 5000 bytes. The variable
  // is set for this clone alone.
  git_ok(tmp.path(), {"clone", "-q", origin.string(), "work"});
  ::unsetenv("GIT_LFS_SKIP_SMUDGE");
  // Registers the project again under the same id, so the undo runs in the clone and not in
  // `root`, which does not have this commit.
  repos->add_git(kGitProject, "", tmp.path() / "work");

  auto done = undo_commits_operation(env, args({c}, true));
  ASSERT_TRUE(done) << done.error();
  std::vector<float> before_reverts;
  for (const auto& e : h.events()) {
    if (e.name != "op:progress") continue;
    const auto& update = e.payload["update"];
    // This update marks the start of the reverts, so collecting stops here. Positions seen earlier
    // belong to the preparation and must stay within the first 80 % of the bar.
    if (update == nlohmann::json{{"cancelable", false}}) break;
    if (update.contains("progress")) before_reverts.push_back(update["progress"].get<float>());
  }
  ASSERT_FALSE(before_reverts.empty()) << "the fetch reported no progress";
  for (float p : before_reverts) EXPECT_LE(p, 0.8f);
}

TEST_F(UndoTest, DecliningChangesNothing) {
  const std::string c = commit_file("a.txt", "a\n");
  // No answer is scripted, so the question is declined.
  auto done = undo_commits_operation(env, args({c}));
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(op_events().empty());
  EXPECT_EQ(status(), "");
}

TEST_F(UndoTest, AnEmptyListUndoesNothing) {
  commit_file("a.txt", "a\n");
  for (bool skip : {false, true}) {
    // Continue is at hand although no question is expected: if one were asked, it would be
    // accepted and the wrongly started operation would show in the checks below.
    repos->prompts.answers = {PromptResponse::Continue};
    auto done = undo_commits_operation(env, args({}, skip));
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done) << skip;
  }
  EXPECT_TRUE(repos->prompts.asked.empty());
  EXPECT_TRUE(op_events().empty());
  EXPECT_EQ(status(), "");
}

TEST_F(UndoTest, BlockersAreCheckedEvenWithoutAQuestion) {
  const std::string c = commit_file("docs/a.md", "one\n");
  write_file(root / "docs/a.md", "local\n");
  // The commit touched docs/a.md and the file has a local change, so the undo is refused although
  // the question is skipped.
  EXPECT_EQ(undo_commits_operation(env, args({c}, true)).error(),
            "Commit or revert your changes to docs/a.md before you undo.");
  // Writing the committed text back removes the blocker. The new other.txt does not block, because
  // the commit never touched it.
  write_file(root / "docs/a.md", "one\n");
  write_file(root / "other.txt", "untouched by the commit\n");
  EXPECT_TRUE(*undo_commits_operation(env, args({c}, true)));

  // The refusal texts are checked directly here, without a repository in that state. The merge
  // commit's id is shortened to its first seven characters.
  EXPECT_EQ(refuse_undo_during_operation(undo_blockers::MergeCommit{"0123456789abcdef"}),
            "Undo cannot take back the merge commit 0123456");
  EXPECT_EQ(refuse_undo_during_operation(undo_blockers::InProgress{git::in_progress_ops::Rebase{}}),
            "A rebase in progress. Finish or cancel it before you undo.");
}

// The id is cut to seven bytes only where a character begins at the eighth.
TEST(UndoRefusal, AMergeCommitIdIsCutOnlyAtACharacterBoundary) {
  // Cutting inside a character would leave broken UTF-8. In the third case a cut after seven bytes
  // would split the two-byte "é", so the whole nine-byte id is shown; in the fourth the cut falls
  // just before it and is made.
  const struct {
    std::string id, shown;
  } cases[] = {
      {"0123456", "0123456"},
      {"01234567", "0123456"},
      {"012345\xc3\xa9x", "012345\xc3\xa9x"},  // "é" spans bytes 7 and 8
      {"0123456\xc3\xa9", "0123456"},           // "é" begins at byte 8
  };
  for (const auto& c : cases)
    EXPECT_EQ(refuse_undo_during_operation(undo_blockers::MergeCommit{c.id}),
              "Undo cannot take back the merge commit " + c.shown)
        << c.id;
}

TEST_F(UndoTest, AMergeCommitIsRefused) {
  // Both branches get a commit of their own, so the merge cannot fast-forward and HEAD becomes a
  // real merge commit with two parents.
  git_ok(root, {"checkout", "-q", "-b", "side"});
  commit_file("s.txt", "s\n");
  git_ok(root, {"checkout", "-q", "main"});
  commit_file("m.txt", "m\n");
  git_ok(root, {"merge", "-q", "--no-edit", "side"});
  const std::string merge = git_line(root, {"rev-parse", "HEAD"});
  EXPECT_EQ(undo_commits_operation(env, args({merge}, true)).error(),
            "Undo cannot take back the merge commit " + merge.substr(0, 7));
}

TEST_F(UndoTest, AFailedRevertIsReportedAndRolledBack) {
  // This commit adds a.txt as "one" and the next changes it to "two". Taking back only the first
  // would delete a file that has changed since, which git reports as a conflict.
  const std::string c1 = commit_file("a.txt", "one\n");
  commit_file("a.txt", "two\n");
  // Undoing c1 alone conflicts with the later change of a.txt.
  auto single = undo_commits_operation(env, args({c1}, true));
  ASSERT_FALSE(single);
  EXPECT_EQ(op_events().back(), "op:failed");
  EXPECT_EQ(status(), "");
  EXPECT_EQ(read_file(root / "a.txt"), "two\n");

  const std::string c3 = commit_file("b.txt", "b\n");
  // The revert of c3 succeeds and removes b.txt before c1 conflicts. The empty status afterwards
  // shows that the finished revert is rolled back as well, so the undo is all or nothing.
  auto many = undo_commits_operation(env, args({c3, c1}, true));
  ASSERT_FALSE(many);
  EXPECT_EQ(nlohmann::json::parse(many.error())["message"], std::string(kUndoManyConflictsText));
  // Pins the length of the text, so an edit to the constant shows up here.
  EXPECT_EQ(kUndoManyConflictsText.size(), 112u);
  EXPECT_EQ(status(), "");
}

// The rollback of a failed revert keeps what was staged in files the commits
// never touched, whether one commit or several were being undone.
TEST_F(UndoTest, AFailedRevertKeepsStagedChangesToUntouchedFiles) {
  commit_file("w.txt", "w\n");
  for (bool several : {false, true}) {
    SCOPED_TRACE(several);
    // The tag makes the file contents differ between the rounds; without it the second round would
    // write the same b.txt again and have nothing to commit. The rounds also conflict differently:
    // c1 adds a.txt in the first and only changes it in the second.
    const std::string tag = several ? "several" : "one";
    const std::string c1 = commit_file("a.txt", "one " + tag + "\n");
    commit_file("a.txt", "two " + tag + "\n");
    const std::string c3 = commit_file("b.txt", tag + "\n");
    // Three kinds of work that the rollback must keep: two new files that are staged and, below,
    // one tracked file with an unstaged change.
    write_file(root / "u.txt", "staged\n");
    write_file(root / "n.txt", "new\n");
    git_ok(root, {"add", "u.txt", "n.txt"});
    write_file(root / "w.txt", "unstaged\n");
    const std::string before = status();
    auto done = undo_commits_operation(env, args(several ? Strings{c3, c1} : Strings{c1}, true));
    ASSERT_FALSE(done);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(read_file(root / "u.txt"), "staged\n");
    EXPECT_EQ(read_file(root / "n.txt"), "new\n");
    EXPECT_EQ(read_file(root / "w.txt"), "unstaged\n");
    EXPECT_EQ(read_file(root / "a.txt"), "two " + tag + "\n");
    // Drops the staged new files and the edit to w.txt, so the next round starts from the last
    // commit.
    git_ok(root, {"reset", "-q", "--hard"});
  }
}

// A file with both staged and unstaged changes makes `revert --abort` and
// `reset --merge` refuse: the rollback must still leave no revert in progress
// and both of the person's versions of that file as they were.
TEST_F(UndoTest, AFailedRevertIsRolledBackBesideAFileWithStagedAndUnstagedChanges) {
  commit_file("w.txt", "w\n");
  for (bool several : {false, true}) {
    SCOPED_TRACE(several);
    const std::string tag = several ? "several" : "one";
    const std::string c1 = commit_file("a.txt", "one " + tag + "\n");
    commit_file("a.txt", "two " + tag + "\n");
    const std::string c3 = commit_file("b.txt", tag + "\n");
    // Staging one text and then writing another gives the file three versions: "w" in HEAD,
    // "staged" in the index and "unstaged" on disk. The assertion on "MM w.txt" makes sure of this
    // before the undo runs.
    write_file(root / "w.txt", "staged\n");
    git_ok(root, {"add", "w.txt"});
    write_file(root / "w.txt", "unstaged\n");
    const std::string before = status();
    ASSERT_EQ(before, "MM w.txt");
    auto done = undo_commits_operation(env, args(several ? Strings{c3, c1} : Strings{c1}, true));
    ASSERT_FALSE(done);
    EXPECT_EQ(op_events().back(), "op:failed");
    EXPECT_EQ(status(), before);
    // ":w.txt" names the version in the index, which the status letters alone would not prove
    // unchanged. git_line gives it without the final newline.
    EXPECT_EQ(git_line(root, {"show", ":w.txt"}), "staged");
    EXPECT_EQ(read_file(root / "w.txt"), "unstaged\n");
    EXPECT_EQ(read_file(root / "a.txt"), "two " + tag + "\n");
    EXPECT_EQ(read_file(root / "b.txt"), tag + "\n");
    // Git writes this file while a revert is stopped at a conflict, so it must be gone after the
    // rollback.
    EXPECT_FALSE(fs::exists(root / ".git" / "REVERT_HEAD"));
    if (several) {
      EXPECT_EQ(nlohmann::json::parse(done.error())["message"], std::string(kUndoManyConflictsText));
    }
    git_ok(root, {"reset", "-q", "--hard"});
  }
}

// Counts the guards handed out and notes the working copy when each is given back.
struct GuardWatch : git_service::RepoServiceHook {
  fs::path root;
  int taken = 0;
  // One entry for each guard given back, in that order.
  std::vector<std::string> status_at_release;
  std::shared_ptr<void> action_guard() override {
    ++taken;
    // The deleter runs when the last copy of the guard is dropped, so the status is taken at the
    // very moment of release. It uses `this`, so the watch must outlive the guards it hands out;
    // the test keeps its own shared pointer to it.
    return std::shared_ptr<void>(new int(0), [this](void* held) {
      delete static_cast<int*>(held);
      status_at_release.push_back(git_line(root, {"status", "--porcelain"}));
    });
  }
};

// The reverts run under the repository's action guard, a failed one's
// rollback too; the guard is given back before the state is reloaded.
TEST_F(UndoTest, TheRevertsRunUnderTheActionGuard) {
  const std::string c1 = commit_file("a.txt", "one\n");
  commit_file("a.txt", "two\n");
  const std::string c3 = commit_file("b.txt", "b\n");
  auto watch = std::make_shared<GuardWatch>();
  watch->root = root;
  repos->projects[kGitProject][""].git->add_hook(watch);

  ASSERT_TRUE(*undo_commits_operation(env, args({c3}, true)));
  // One guard covers the whole undo. The staged deletion in the status at release shows that the
  // revert was already done while the guard was held.
  ASSERT_EQ(watch->taken, 1);
  EXPECT_EQ(watch->status_at_release, (Strings{"D  b.txt"}));
  git_ok(root, {"reset", "-q", "--hard"});

  // c1 conflicts with the later change of a.txt, so this run fails and has to roll back.
  EXPECT_FALSE(undo_commits_operation(env, args({c1}, true)));
  ASSERT_EQ(watch->taken, 2);
  EXPECT_EQ(watch->status_at_release.back(), "") << "the rollback ran after the guard was given back";
}

TEST_F(UndoTest, AStateStillLoadingFromItsCacheIsRefusedBeforeAsking) {
  const std::string c = commit_file("a.txt", "a\n");
  auto& service = *repos->projects[kGitProject][""].git;
  // Set by hand to imitate a service whose state has not finished loading.
  service.state().loading = true;
  for (bool skip : {false, true}) {
    repos->prompts.answers = {PromptResponse::Continue};
    auto done = undo_commits_operation(env, args({c}, skip));
    ASSERT_FALSE(done) << skip;
    EXPECT_EQ(done.error(), command_error_to_ipc_error(CommandError(vcs::VcsError(vcs::vcs_errors::StateNotReady{}))));
  }
  EXPECT_TRUE(repos->prompts.asked.empty());
  EXPECT_TRUE(op_events().empty());
  EXPECT_EQ(status(), "");
  service.state().loading = false;
}

TEST_F(UndoTest, VosselUndo) {
  // Three ways to have nothing to undo, all giving false without a question: an empty list with
  // and without the question skipped, and a revision whose plan holds no resets.
  EXPECT_FALSE(*undo_commits_operation(env, args({}, false, kVosselProject)));
  EXPECT_FALSE(*undo_commits_operation(env, args({}, true, kVosselProject)));
  EXPECT_TRUE(op_events().empty()) << "an empty list started an operation";
  EXPECT_FALSE(*undo_commits_operation(env, args({"r1"}, false, kVosselProject)));  // nothing to reset
  EXPECT_TRUE(repos->prompts.asked.empty());

  // Four files to reset, two of them changed since. a.exr is in both the changed and the staged
  // list but counts once, so the question speaks of 2 files, not 3. Four resets move the bar in
  // steps of a quarter.
  vossel->plan.resets = {{"a.exr", "v"}, {"b.exr", "v"}, {"c.exr", "v"}, {"d.exr", "v"}};
  vossel->plan.changed_since = {"a.exr", "b.exr"};
  vossel->plan.changed_since_staged = {"a.exr"};
  repos->prompts.answers = {PromptResponse::Continue};
  auto done = undo_commits_operation(env, args({"r1"}, false, kVosselProject));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  const auto& prompt = std::get<commands::prompts::Confirm>(repos->prompts.asked.at(0));
  EXPECT_EQ(prompt.title, "Undo Revision");
  EXPECT_EQ(prompt.description,
            "This will undo this revision by creating new changed files.\n\n2 files have changed since and will lose "
            "those changes.");
  EXPECT_EQ(vossel->reset_paths, (Strings{"a.exr", "b.exr", "c.exr", "d.exr"}));
  EXPECT_EQ(bar_positions(), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(slices, (Strings{"vcs://state/history", "vcs://state/changes", "vcs://state/tree"}));
}

// A reset that fails after others were done leaves those done, and the shown
// changes follow them.
TEST_F(UndoTest, AVosselResetFailingMidwayShowsTheFilesAlreadyReset) {
  vossel->plan.resets = {{"a.exr", "v"}, {"b.exr", "v"}, {"c.exr", "v"}};
  // The index counts from zero: a.exr is reset, b.exr fails and c.exr is never reached.
  vossel->fail_reset_at = 1;
  auto done = undo_commits_operation(env, args({"r1"}, true, kVosselProject));
  EXPECT_FALSE(done);
  EXPECT_EQ(vossel->reset_paths, (Strings{"a.exr"}));
  // The working copy is refreshed although the undo failed, because a.exr did change. Unlike after
  // a full undo, the history slice is not among those refreshed.
  EXPECT_EQ(vossel->working_refreshes, 1);
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/tree"}));
}

TEST_F(UndoTest, TheVosselQuestionCountsAFileOnceHoweverItsPathIsSpelt) {
  vossel->plan.resets = {{"a/b", "v"}};
  vossel->plan.changed_since = {"a/b"};
  // "a//b" and "a/b" are the same file spelt in two ways, so the count is 1 and the question uses
  // its singular wording. No answer is scripted; the test only needs the question's text.
  vossel->plan.changed_since_staged = {"a//b"};
  auto done = undo_commits_operation(env, args({"r1"}, false, kVosselProject));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(*done) << "declined";
  const auto& prompt = std::get<commands::prompts::Confirm>(repos->prompts.asked.at(0));
  EXPECT_EQ(prompt.description,
            "This will undo this revision by creating new changed files.\n\n1 file has changed since and will lose "
            "that change.");
}

}  // namespace
}  // namespace tw2::operations::test
