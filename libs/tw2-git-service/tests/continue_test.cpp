/*
 * Checks how a merge, rebase, cherry-pick or revert that git has stopped halfway is carried on.
 * Each conflict test lets real git run into a conflict, settles it or leaves it, and then calls
 * continue_in_progress or finalize_if_resolved. The returned outcome is checked together with
 * git's own traces, such as the marker files under .git and the log. The submodule tests build
 * their own repositories, since going on can also remove a submodule's folder or end with a
 * warning about submodules.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/continue_in_progress.hpp"

namespace tw2::git_service::test {
namespace {

// main and side both change "file.txt" from the same base.
class ContinueTest : public ::testing::Test {
 protected:
  // Ends on main with one commit on each branch after the base, both rewriting the same line. Any
  // attempt to bring side's change over to main, or the reverse, therefore stops on file.txt.
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    write_file(repo_ / "file.txt", "base\n");
    commit_all(repo_, "base");
    git_ok(repo_, {"checkout", "-q", "-b", "side"});
    write_file(repo_ / "file.txt", "side\n");
    side_ = commit_all(repo_, "side change");
    git_ok(repo_, {"checkout", "-q", "main"});
    write_file(repo_ / "file.txt", "main\n");
    commit_all(repo_, "main change");
    service_ = make_service(repo_);
  }
  // Staging is what settles the conflict for git: it replaces the unmerged index entries. Writing
  // the file alone would leave it listed as conflicted.
  void resolve(std::string_view content) {
    write_file(repo_ / "file.txt", content);
    git_ok(repo_, {"add", "file.txt"});
  }
  std::string line(std::vector<std::string> args) { return git_line(repo_, std::move(args)); }

  TempDir tmp_;
  fs::path repo_;
  // The first commit on side. Tests that add more commits to side still find this one here.
  std::string side_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(ContinueTest, UnresolvedConflictsRefuseWithoutRunningGit) {
  // The failing merge is the setup: git exits with an error when it stops on a conflict and leaves
  // MERGE_HEAD behind.
  EXPECT_FALSE(git_run(repo_, {"merge", "side"}));
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::StillConflicted{{"file.txt"}}));
  EXPECT_TRUE(fs::exists(repo_ / ".git/MERGE_HEAD"));
  // Open conflicts are no error for finalize_if_resolved either. It succeeds with false, meaning
  // that nothing was finalized.
  auto finalized = finalize_if_resolved(*service_);
  ASSERT_TRUE(finalized);
  EXPECT_FALSE(finalized->value);
}

TEST_F(ContinueTest, AResolvedMergeIsCommittedWithGitsMessage) {
  EXPECT_FALSE(git_run(repo_, {"merge", "side"}));
  resolve("both\n");
  auto outcome = finalize_if_resolved(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->value);
  EXPECT_FALSE(outcome->warning);
  EXPECT_FALSE(fs::exists(repo_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(line({"log", "-1", "--format=%s"}), "Merge branch 'side'");
  // The second parent shows that a real merge commit was made, not an ordinary commit with the
  // resolved content.
  EXPECT_EQ(line({"rev-parse", "HEAD^2"}), side_);
}

// side holds two commits that both rewrite file.txt, and a rebase replays them one by one. The
// first resolution lets git go on to the second commit, which expects "side" where the file now
// says "resolved once", so it stops again.
TEST_F(ContinueTest, ARebaseThatStopsAgainGivesNewConflicts) {
  git_ok(repo_, {"checkout", "-q", "side"});
  write_file(repo_ / "file.txt", "side again\n");
  commit_all(repo_, "second side change");
  EXPECT_FALSE(git_run(repo_, {"rebase", "main"}));
  resolve("resolved once\n");
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::NewConflicts{{"file.txt"}}));
  // This folder exists for as long as the rebase is under way, so the second stop left it in
  // place.
  EXPECT_TRUE(fs::exists(repo_ / ".git/rebase-merge"));
  resolve("resolved twice\n");
  outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{}));
  EXPECT_FALSE(fs::exists(repo_ / ".git/rebase-merge"));
  // Newest first: both side commits now sit on top of main's, with their own messages kept.
  EXPECT_EQ(line({"log", "--format=%s", "-3"}), "second side change\nside change\nmain change");
}

// git names the file it stopped on in its output; a name that is not UTF-8
// must still give the new conflicts, not a failed run after git moved on.
TEST_F(ContinueTest, ARebaseStoppingOnANameInOtherBytesGivesNewConflicts) {
  // A lone E9 byte followed by a dot is not valid UTF-8.
  const std::string odd = "caf\xE9.txt";
  write_file(repo_ / odd, "main\n");
  commit_all(repo_, "main odd");
  git_ok(repo_, {"checkout", "-q", "side"});
  write_file(repo_ / odd, "side\n");
  // The second commit on side adds a file that main has added with other content. The rebase thus
  // stops on file.txt first and on the odd name only after the continuation, inside the call under
  // test.
  commit_all(repo_, "side odd");
  EXPECT_FALSE(git_run(repo_, {"rebase", "main"}));
  resolve("resolved once\n");
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::NewConflicts{{odd}}));
}

// An editor named in the environment outranks core.editor; the continuation
// must still take git's prepared message.
TEST_F(ContinueTest, ARebaseOpensNoEditorNamedInTheEnvironment) {
  // `false` exits with an error at once, so the continuation would fail if git opened the editor.
  // The variable is inherited by every git started from here and is cleared again when the test
  // ends.
  struct FailingEditor {
    FailingEditor() { ::setenv("GIT_EDITOR", "false", 1); }
    ~FailingEditor() { ::unsetenv("GIT_EDITOR"); }
  } editor;
  git_ok(repo_, {"checkout", "-q", "side"});
  EXPECT_FALSE(git_run(repo_, {"rebase", "main"}));
  resolve("resolved\n");
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{}));
  EXPECT_FALSE(fs::exists(repo_ / ".git/rebase-merge"));
  EXPECT_EQ(line({"log", "-1", "--format=%s"}), "side change");
}

TEST_F(ContinueTest, CherryPickContinues) {
  EXPECT_FALSE(git_run(repo_, {"cherry-pick", side_}));
  resolve("picked\n");
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{}));
  EXPECT_FALSE(fs::exists(repo_ / ".git/CHERRY_PICK_HEAD"));
  // The message comes from the picked commit even though the resolved content differs from it.
  EXPECT_EQ(line({"log", "-1", "--format=%s"}), "side change");
}

TEST_F(ContinueTest, ARevertWithNothingLeftEndsThroughQuit) {
  write_file(repo_ / "file.txt", "x\n");
  const std::string x = commit_all(repo_, "x");
  write_file(repo_ / "file.txt", "y\n");
  const std::string y = commit_all(repo_, "y");
  // Undoing x means turning "x" back into "main", but y has already changed that line to "y", so
  // the revert stops.
  EXPECT_FALSE(git_run(repo_, {"revert", "--no-edit", x}));
  // Keeping HEAD's content leaves the revert with nothing to commit.
  git_ok(repo_, {"checkout", "HEAD", "--", "file.txt"});
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{}));
  EXPECT_FALSE(fs::exists(repo_ / ".git/sequencer"));
  EXPECT_FALSE(fs::exists(repo_ / ".git/REVERT_HEAD"));
  // HEAD has not moved: the revert ended without adding an empty commit.
  EXPECT_EQ(line({"rev-parse", "HEAD"}), y);
  EXPECT_EQ(line({"status", "--porcelain"}), "");
}

TEST_F(ContinueTest, NothingInProgressIsDone) {
  auto outcome = continue_in_progress(*service_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{}));
  auto finalized = finalize_if_resolved(*service_);
  ASSERT_TRUE(finalized);
  EXPECT_FALSE(finalized->value);
  // The same idle repository was Done a moment ago. With the state loading it is refused, so that
  // check comes before the look at what is in progress.
  service_->state().loading = true;
  auto refused = continue_in_progress(*service_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::StateNotReady>());
}

// "lib" is a submodule on main; side drops it (its folder stays in place) and
// both change "file.txt". Continuing a merge or rebase onto side removes the
// dropped submodule's folder; a cherry-pick of the drop leaves it alone.
TEST(ContinueSubmodules, OnlyAMergeOrRebaseRemovesADroppedSubmodule) {
  struct Case {
    std::vector<std::string> start;
    bool removed;
  };
  // Each case builds its repositories anew, because continuing changes both the history and the
  // folder being checked.
  for (const Case& c : {Case{{"merge", "side"}, true}, Case{{"rebase", "side"}, true},
                        Case{{"cherry-pick", "side"}, false}}) {
    TempDir tmp;
    const fs::path lib = make_repo(tmp.path() / "lib");
    const fs::path repo = make_repo(tmp.path() / "repo");
    git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    write_file(repo / "file.txt", "base\n");
    commit_all(repo, "base");
    git_ok(repo, {"checkout", "-q", "-b", "side"});
    // `--cached` takes lib out of the index only; its files stay on disk, and that leftover folder
    // is what the test is about.
    git_ok(repo, {"rm", "-q", "--cached", "lib"});
    git_ok(repo, {"config", "-f", ".gitmodules", "--remove-section", "submodule.lib"});
    write_file(repo / "file.txt", "side\n");
    // Only the two files are named. The lib folder is still a repository on disk, and adding
    // everything would record it as a submodule again.
    git_ok(repo, {"add", ".gitmodules", "file.txt"});
    git_ok(repo, {"commit", "-q", "-m", "drop lib"});
    git_ok(repo, {"checkout", "-q", "main"});
    write_file(repo / "file.txt", "main\n");
    git_ok(repo, {"commit", "-q", "-am", "main change"});
    // Without this check, a folder that was never there would count as removed in the first two
    // cases.
    ASSERT_TRUE(fs::exists(repo / "lib" / "README.md"));

    EXPECT_FALSE(git_run(repo, c.start)) << c.start[0];
    write_file(repo / "file.txt", "both\n");
    git_ok(repo, {"add", "file.txt"});
    auto service = make_service(repo);
    auto outcome = continue_in_progress(*service);
    ASSERT_TRUE(outcome) << c.start[0] << ": " << outcome.error().display();
    EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{})) << c.start[0];
    EXPECT_FALSE(outcome->warning) << c.start[0] << ": " << *outcome->warning;
    // All three operations drop lib from the index; only the fate of the folder differs.
    EXPECT_EQ(git_line(repo, {"ls-files", "--", "lib"}), "") << c.start[0];
    EXPECT_EQ(fs::exists(repo / "lib"), !c.removed) << c.start[0];
  }
}

// HEAD declares "lib" but the working tree holds no .gitmodules: what the
// pass after the step follows is known only from HEAD, and a failed read of it
// is a warning on the finished merge, never a pass skipped unseen.
TEST(ContinueSubmodules, AnUnreadBaseIsAWarningOnTheFinishedStep) {
  const struct {
    const char* name;
    const char* failing;  // the arguments the stand-in git refuses
  } cases[] = {
      {"declarations at HEAD", "--blob HEAD:.gitmodules"},
      {"HEAD itself", "rev-parse --verify --end-of-options HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path lib = make_repo(tmp.path() / "lib");
    const fs::path repo = make_repo(tmp.path() / "repo");
    git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    write_file(repo / "file.txt", "base\n");
    commit_all(repo, "base");
    git_ok(repo, {"checkout", "-q", "-b", "side"});
    write_file(repo / "file.txt", "side\n");
    commit_all(repo, "side change");
    git_ok(repo, {"checkout", "-q", "main"});
    write_file(repo / "file.txt", "main\n");
    commit_all(repo, "main change");
    EXPECT_FALSE(git_run(repo, {"merge", "side"}));
    write_file(repo / "file.txt", "both\n");
    git_ok(repo, {"add", "file.txt"});
    // Removed after the merge has stopped and been resolved, so the declarations can no longer be
    // read from the working tree.
    fs::remove(repo / ".gitmodules");

    const fs::path fake = tmp.path() / "fake-git";
    // The script searches all arguments joined by spaces, so options in front of the wanted text
    // do not matter. A match fails like git itself, with a fatal message and exit code 128;
    // anything else is handed to the real git unchanged.
    write_file(fake, "#!/bin/sh\ncase \"$*\" in\n  *\"" + std::string(c.failing) +
                         "\"*) echo 'fatal: unreadable object' >&2; exit 128;;\nesac\nexec '" +
                         git_config()->git_path.string() + "' \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    // A copy, because the shared configuration must keep pointing at the real git for the helpers
    // and the other tests.
    auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
    config->git_path = fake;
    GitRepoService service(repo, git::GitRunnerHandles::create(config));
    auto outcome = continue_in_progress(service);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->value, ContinueOutcome(continue_outcomes::Done{}));
    // The merge itself is finished even though the read failed.
    EXPECT_FALSE(fs::exists(repo / ".git/MERGE_HEAD"));
    // If there is no warning, this text takes its place and fails the next check with a readable
    // reason, instead of reading an empty optional.
    const std::string warning = outcome->warning.value_or("none: the submodule pass was skipped unseen");
    EXPECT_TRUE(warning.starts_with("The operation went on, but the submodules could not be updated")) << warning;
    // Git's own error text has to reach the user as part of the warning.
    EXPECT_NE(warning.find("unreadable object"), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace tw2::git_service::test
