/*
 * Runs the commit-first, merge and branch listing flows against real git repositories in temporary
 * folders, then checks the results with git commands and by reading files. FlowsGitTest prepares
 * one repository and its service, and WorktreeRemovalTest adds a second worktree with a commit on
 * topic. A merge flow answers with a variant inside an expected value: a blocked merge is an
 * outcome, while other failures are errors. Removing the worktree comes after the merge and has
 * its own result, so a removal that fails does not undo or hide the merge. The helper checks at
 * the end need no repository.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "flow_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/projects/flows/branch_rules.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/flows/merge_into_worktree.hpp"

namespace tw2::projects {
namespace {

using namespace tw2::git_service::test;  // NOLINT: the shared git fixtures
namespace mo = merge_flow_outcomes;
using Strings = std::vector<std::string>;

std::string lines(int first_changed, std::string_view changed) {
  std::string out;
  for (int i = 1; i <= 12; ++i) out += (i == first_changed ? std::string(changed) : "line " + std::to_string(i)) + "\n";
  return out;
}

// GoogleTest makes a new fixture object for each test, so a token cancelled in one test does not
// affect the next.
class FlowsGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    service_ = make_service(repo_);
  }
  std::string head_message() { return git_line(repo_, {"log", "-1", "--format=%s"}); }
  // main holds f.txt; topic changes its first line; main then changes line 12
  // without committing, which blocks the merge.
  void prepare_blocked_merge() {
    write_file(repo_ / "f.txt", lines(0, ""));
    commit_all(repo_, "add f");
    git_ok(repo_, {"checkout", "-q", "-b", "topic"});
    write_file(repo_ / "f.txt", lines(1, "topic line"));
    commit_all(repo_, "topic change");
    git_ok(repo_, {"checkout", "-q", "main"});
    write_file(repo_ / "f.txt", lines(12, "local line"));
  }
  // Both options change the path through the flow. Without a message a blocked merge is only
  // reported, and without a worktree path no removal is tried.
  MergeIntoWorktreeRequest request(std::optional<std::string> message = {},
                                   std::optional<std::string> worktree = {}) {
    MergeIntoWorktreeRequest r;
    r.source = "topic";
    r.commit_message = std::move(message);
    r.worktree_path = std::move(worktree);
    return r;
  }

  // Members are destroyed in reverse order, so the service goes before the temporary folder it
  // works in.
  TempDir tmp_;
  fs::path repo_;
  std::unique_ptr<git_service::GitRepoService> service_;
  FlowContext context_;
};

TEST_F(FlowsGitTest, CommitFirstCommitsOnlyTheGivenPathsWithTheTrimmedMessage) {
  write_file(repo_ / "a.txt", "a\n");
  write_file(repo_ / "b.txt", "b\n");
  // Both files are untracked, so the flow must add a.txt itself and still leave b.txt as it is;
  // the status check below proves the second part.
  auto id = commit_first_step(*service_, {"a.txt"}, "  fix  ", context_);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, git_line(repo_, {"rev-parse", "HEAD"}));  // the full id
  EXPECT_EQ(head_message(), "fix");
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "?? b.txt");

  write_file(repo_ / "b.txt", "b2\n");
  // A message of white space only is empty after trimming, and the default message takes its
  // place.
  auto second = commit_first_step(*service_, {"b.txt"}, "   ", context_);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(head_message(), "Conflicting files");
}

TEST_F(FlowsGitTest, SelectedPathsReachGitLiterally) {
  write_file(repo_ / "a.txt", "a\n");
  write_file(repo_ / "b.txt", "b\n");
  // The star is part of a real file name. Read as a pattern, "*.txt" would match all three files,
  // and the commit would then list a.txt and b.txt as well.
  write_file(repo_ / "*.txt", "star\n");
  auto id = commit_first_step(*service_, {"*.txt"}, "only the star", context_);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(git_line(repo_, {"show", "--name-only", "--format=", "HEAD"}), "*.txt");
}

TEST_F(FlowsGitTest, CommitFirstWithNothingToCommitFails) {
  // An empty path list must not be read as "commit everything". The count of 1 is the commit the
  // repository started with.
  auto none = commit_first_step(*service_, {}, "x", context_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "nothing_to_commit");
  EXPECT_EQ(git_line(repo_, {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(FlowsGitTest, ABlockedMergeWithoutAMessageReportsTheFilesAndChangesNothing) {
  prepare_blocked_merge();
  const std::string before = git_line(repo_, {"rev-parse", "HEAD"});
  // The flow succeeds here although git refused the merge: being blocked is an outcome the caller
  // can act on by asking for a message.
  auto outcome = merge_into_worktree(*service_, request(), context_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* needs = std::get_if<mo::NeedsCommitFirst>(&*outcome);
  ASSERT_NE(needs, nullptr) << outcome->index();
  EXPECT_EQ(needs->paths, (Strings{"f.txt"}));
  EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(read_file(repo_ / "f.txt"), lines(12, "local line"));  // the user's work intact
}

TEST_F(FlowsGitTest, ABlockedMergeWithAMessageCommitsFirstAndMergesAgain) {
  prepare_blocked_merge();
  auto outcome = merge_into_worktree(*service_, request("keep my line"), context_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* merged = std::get_if<mo::Merged>(&*outcome);
  ASSERT_NE(merged, nullptr) << outcome->index();
  EXPECT_FALSE(merged->merge.has_conflicts);
  // This must stop the test on failure, since the next line reads the optional.
  ASSERT_TRUE(merged->committed_id);
  EXPECT_EQ(git_line(repo_, {"log", "-1", "--format=%s", *merged->committed_id}), "keep my line");
  // No worktree path was given, so the removal result stays empty rather than reporting success or
  // failure.
  EXPECT_FALSE(merged->worktree_removal);
  const std::string merged_text = read_file(repo_ / "f.txt");
  EXPECT_NE(merged_text.find("topic line"), std::string::npos);
  EXPECT_NE(merged_text.find("local line"), std::string::npos);
}

TEST_F(FlowsGitTest, FreshBranchListReadsTheBranchesUnlessTheOperationIsCancelled) {
  git_ok(repo_, {"branch", "topic"});
  auto branches = fresh_branch_list(*service_, context_);
  ASSERT_TRUE(branches) << branches.error().display();
  EXPECT_TRUE(std::any_of(branches->begin(), branches->end(), [](const auto& b) { return b.name == "topic"; }));
  // The token is cancelled before the call, so this covers a flow that starts out cancelled. The
  // next test covers one that is cancelled halfway.
  context_.token.cancel();
  auto cancelled = fresh_branch_list(*service_, context_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<vcs::vcs_errors::Cancelled>()) << cancelled.error().display();
}

// git is held inside one of the two runs of its branch listing (a wrapper
// tells that it started through a FIFO, then reads one nobody writes); the
// operation is cancelled there and the listing must stop rather than run on
// or pass for a success without the held run.
TEST_F(FlowsGitTest, CancellingTheOperationStopsARunningBranchListing) {
  // The two git runs of the listing are told apart by an option that only the held one must carry.
  // Dropping the two leading hyphens gives the folder names "sort" and "merged", so each round has
  // its own FIFOs and wrapper.
  for (const std::string held_run : {"--sort", "--merged"}) {
    SCOPED_TRACE(held_run);
    const fs::path dir = tmp_.path() / held_run.substr(2);
    fs::create_directories(dir);
    const fs::path tell = dir / "tell.fifo", never = dir / "never.fifo";
    ASSERT_EQ(::mkfifo(tell.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    const fs::path wrapper = dir / "git";
    // The wrapper looks at its whole argument list and stops only on the for-each-ref run with the
    // chosen option. It first writes to one FIFO, then blocks on the other, which has no writer.
    // Other git commands pass straight to the real program through exec.
    write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *for-each-ref*" + held_run + "*) echo held > '" + tell.string() +
                            "'; cat '" + never.string() + "' >/dev/null;;\nesac\nexec '" +
                            git_config()->git_path.string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    // The configuration is copied before its git path is changed, so the shared one keeps pointing
    // at the real git.
    auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
    config->git_path = wrapper;
    git_service::GitRepoService held(repo_, git::GitRunnerHandles::create(config));
    FlowContext context;

    // The listing blocks inside the wrapper, so it runs on its own thread while this one cancels
    // it. It uses held and context by reference; both are declared before the future, whose
    // destructor waits for the thread, so they outlive the call.
    auto listed = std::async(std::launch::async, [&] { return fresh_branch_list(held, context); });
    {
      std::ifstream told(tell);  // opens once the held run starts
      std::string word;
      told >> word;
      ASSERT_EQ(word, "held");
    }
    // The word has arrived by now, so the held run has surely started and the cancellation meets a
    // process that is already running.
    context.token.cancel();
    // A listing that ignores the token would wait forever: let it go, then fail.
    if (listed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ::close(::open(never.c_str(), O_WRONLY | O_NONBLOCK));
      // Opening the FIFO for writing and closing it again ends the wrapper's read, so real git
      // runs and the listing can finish. Without that this wait would not end, and neither would
      // the future's destructor after FAIL returns.
      listed.wait();
      FAIL() << "the branch listing ignored the cancellation";
    }
    auto out = listed.get();
    // Success is wrong here even if some branches were read, because one of the two runs was cut
    // off.
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<vcs::vcs_errors::Cancelled>()) << out.error().display();
  }
}

TEST_F(FlowsGitTest, AnOtherMergeFailureFailsTheFlow) {
  auto outcome = merge_into_worktree(*service_, request(), context_);  // no branch topic
  EXPECT_FALSE(outcome);
}

// Adds to the base fixture a worktree next to the repository, with topic checked out in it and one
// commit ahead of main. The new file t.txt tells whether topic's work has reached the main
// repository.
class WorktreeRemovalTest : public FlowsGitTest {
 protected:
  void SetUp() override {
    FlowsGitTest::SetUp();
    git_ok(repo_, {"branch", "topic"});
    worktree_ = tmp_.path() / "topic-wt";
    git_ok(repo_, {"worktree", "add", "-q", worktree_.string(), "topic"});
    write_file(worktree_ / "t.txt", "from the worktree\n");
    commit_all(worktree_, "topic work");
  }
  // Returns a copy, so a caller may pass a temporary outcome. The check is an EXPECT because
  // GoogleTest's ASSERT macros only work in functions returning void; with another outcome
  // std::get throws and the test fails.
  mo::Merged merged(const std::expected<MergeFlowOutcome, vcs::VcsError>& outcome) {
    EXPECT_TRUE(outcome) << outcome.error().display();
    return std::get<mo::Merged>(*outcome);
  }
  fs::path worktree_;
};

TEST_F(WorktreeRemovalTest, ACleanWorktreeGoesAfterTheMerge) {
  auto branches = fresh_branch_list(*service_, context_);
  ASSERT_TRUE(branches) << branches.error().display();
  auto topic = std::find_if(branches->begin(), branches->end(), [](const auto& b) { return b.name == "topic"; });
  ASSERT_NE(topic, branches->end());
  // The paths are compared with same_path and not as strings, since git may spell the folder
  // differently.
  EXPECT_TRUE(topic->worktree_path && same_path(*topic->worktree_path, worktree_));

  // The trailing slash is deliberate: the flow must still recognise the folder as topic's
  // worktree.
  auto outcome = merge_into_worktree(*service_, request(std::nullopt, worktree_.string() + "/"), context_);
  const auto m = merged(outcome);
  // The result has two layers. The outer optional tells whether there is a removal result at all,
  // the inner expected value whether the worktree is gone.
  ASSERT_TRUE(m.worktree_removal);
  ASSERT_TRUE(*m.worktree_removal) << m.worktree_removal->error().display();
  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_TRUE(fs::exists(repo_ / "t.txt"));
}

TEST_F(WorktreeRemovalTest, UntrackedWorkIsNeverRemovedWithoutTheUsersConsent) {
  write_file(worktree_ / "draft.txt", "unsaved idea\n");
  int asked = 0;
  auto r = request(std::nullopt, worktree_.string());
  // The comma expression counts the question and then answers no. The count proves that the flow
  // asked exactly once before it gave up.
  r.confirm_force = [&](const std::string&) { return ++asked, false; };
  const auto refused = merged(merge_into_worktree(*service_, r, context_));
  ASSERT_TRUE(refused.worktree_removal);
  EXPECT_FALSE(*refused.worktree_removal);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read_file(worktree_ / "draft.txt"), "unsaved idea\n");

  r.confirm_force = [&](const std::string&) { return ++asked, true; };
  // Topic is already merged by the first call. The flow still answers with Merged and goes on to
  // the removal, so a user who first said no can try again.
  const auto forced = merged(merge_into_worktree(*service_, r, context_));
  ASSERT_TRUE(forced.worktree_removal && *forced.worktree_removal);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(fs::exists(worktree_));
}

TEST_F(WorktreeRemovalTest, ALockedWorktreeIsNotAskedAboutAndNotForced) {
  write_file(worktree_ / "draft.txt", "unsaved idea\n");
  git_ok(repo_, {"worktree", "lock", worktree_.string()});
  int asked = 0;
  auto r = request(std::nullopt, worktree_.string());
  // The answer would be yes, so it is the lock alone that keeps the worktree. The count of 0 shows
  // that the question was not put at all.
  r.confirm_force = [&](const std::string&) { return ++asked, true; };
  const auto kept = merged(merge_into_worktree(*service_, r, context_));
  ASSERT_TRUE(kept.worktree_removal);
  EXPECT_FALSE(*kept.worktree_removal);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(read_file(worktree_ / "draft.txt"), "unsaved idea\n");
}

TEST_F(WorktreeRemovalTest, UncommittedChangesOfTrackedFilesAreAskedAboutToo) {
  // A change in the working tree and one only in the index: either alone makes git refuse the plain removal.
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "unstaged");
    write_file(worktree_ / "t.txt", staged ? "staged edit\n" : "unsaved edit\n");
    // In the first round the edit stays in the working tree only. In the second it is in the
    // index, and the working file matches it.
    if (staged) git_ok(worktree_, {"add", "t.txt"});
    std::vector<std::string> asked;
    auto r = request(std::nullopt, worktree_.string());
    r.confirm_force = [&](const std::string& path) { return asked.push_back(path), false; };
    const auto kept = merged(merge_into_worktree(*service_, r, context_));
    ASSERT_TRUE(kept.worktree_removal);
    EXPECT_FALSE(*kept.worktree_removal);
    // The user is asked once, with the path just as it was requested.
    EXPECT_EQ(asked, std::vector<std::string>{worktree_.string()});
    EXPECT_EQ(read_file(worktree_ / "t.txt"), staged ? "staged edit\n" : "unsaved edit\n");
  }
}

TEST_F(WorktreeRemovalTest, OnlyTheSourceBranchesOwnWorktreeIsRemoved) {
  fs::create_directory_symlink(repo_, tmp_.path() / "link");
  const std::string own = "'topic', so it was not removed.";
  // None of these is topic's worktree: the main repository, a symbolic link to it, and a folder
  // that does not exist. All three get the same refusal, which names the path as it was given.
  for (const auto& path : {repo_.string(), (tmp_.path() / "link").string(), (tmp_.path() / "elsewhere").string()}) {
    const auto m = merged(merge_into_worktree(*service_, request(std::nullopt, path), context_));
    ASSERT_TRUE(m.worktree_removal) << path;
    ASSERT_FALSE(*m.worktree_removal) << path;
    EXPECT_EQ(m.worktree_removal->error().display(), path + " is not the worktree of " + own);
  }
  EXPECT_TRUE(fs::exists(worktree_ / "t.txt"));
}

// A relative path names a folder from the repository, as the removal reads
// it, whatever the process's working folder is.
TEST_F(WorktreeRemovalTest, ARelativePathIsCheckedFromTheRepositoryLikeTheRemoval) {
  // A second worktree, of another branch, gets the same folder name inside the repository.
  // "topic-wt" therefore means different folders depending on where it is read from.
  git_ok(repo_, {"branch", "other"});
  const fs::path other = repo_ / "topic-wt";  // what "topic-wt" names from the repository
  git_ok(repo_, {"worktree", "add", "-q", other.string(), "other"});
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());  // from here "topic-wt" names the source branch's worktree
  const auto outcome = merge_into_worktree(*service_, request(std::nullopt, "topic-wt"), context_);
  // The working folder belongs to the whole process. It is put back before any ASSERT can leave
  // the test, or later tests would run from the wrong place.
  fs::current_path(cwd);
  const auto m = merged(outcome);
  ASSERT_TRUE(m.worktree_removal);
  ASSERT_FALSE(*m.worktree_removal);
  EXPECT_EQ(m.worktree_removal->error().display(), "topic-wt is not the worktree of 'topic', so it was not removed.");
  EXPECT_TRUE(fs::exists(other / ".git"));
  EXPECT_TRUE(fs::exists(worktree_ / "t.txt"));

  // Read from the repository, "../topic-wt" is the worktree of topic, so this removal goes through
  // and the other worktree stays.
  const auto rel = merged(merge_into_worktree(*service_, request(std::nullopt, "../topic-wt"), context_));
  ASSERT_TRUE(rel.worktree_removal);
  EXPECT_TRUE(*rel.worktree_removal) << rel.worktree_removal->error().display();
  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_TRUE(fs::exists(other / ".git"));
}

// Cancels the operation once git's merge has been made, before the flow goes on.
struct CancelAfterMerge final : git_service::RepoServiceHook {
  // The hook holds its own token object. The test relies on a cancel() through it being seen by
  // the context the token was taken from.
  explicit CancelAfterMerge(vcs::CancellationToken t) : token(std::move(t)) {}
  // The hook reports success, so what the flow sees is the cancelled token and not a failed hook.
  git::GitExpected<void> after_merge(const git_service::MergeHookContext&) override {
    token.cancel();
    return {};
  }
  vcs::CancellationToken token;
};

TEST_F(WorktreeRemovalTest, AMergeThatLeavesConflictsOrIsCancelledAfterwardsKeepsTheWorktree) {
  {
    SCOPED_TRACE("cancelled after the merge");
    service_->add_hook(std::make_shared<CancelAfterMerge>(context_.token));
    const auto m = merged(merge_into_worktree(*service_, request(std::nullopt, worktree_.string()), context_));
    EXPECT_FALSE(m.merge.has_conflicts);
    EXPECT_TRUE(fs::exists(repo_ / "t.txt"));  // the merge stays made
    // After a cancellation the removal result is present and holds an error. A merge with
    // conflicts, below, leaves it empty.
    ASSERT_TRUE(m.worktree_removal);
    ASSERT_FALSE(*m.worktree_removal);
    EXPECT_TRUE(m.worktree_removal->error().is<vcs::vcs_errors::Cancelled>());
    EXPECT_TRUE(fs::exists(worktree_ / "t.txt"));
  }
  {
    SCOPED_TRACE("conflicts");
    // Both branches hold the same t.txt after the first merge. Each side now commits a different
    // text for its only line, which git cannot merge by itself.
    write_file(worktree_ / "t.txt", "topic side\n");
    commit_all(worktree_, "topic edit");
    write_file(repo_ / "t.txt", "main side\n");
    commit_all(repo_, "main edit");
    // The first context is cancelled by now. The hook is still installed, but it cancels only that
    // old token, so a new context lets this merge run normally.
    FlowContext fresh;
    const auto m = merged(merge_into_worktree(*service_, request(std::nullopt, worktree_.string()), fresh));
    EXPECT_TRUE(m.merge.has_conflicts);
    EXPECT_FALSE(m.worktree_removal);
    EXPECT_EQ(read_file(worktree_ / "t.txt"), "topic side\n");
  }
}

TEST(MergeFlowHelpers, BlockingPathsComeOnlyFromOverwriteErrors) {
  // The helper gives paths only when three things come together: the category, a message about
  // overwritten local changes, and a list of paths in the details. The negative cases below break
  // them one at a time.
  const std::string msg = "Your local changes would be overwritten by merge";
  // The list is split at commas and trimmed, and the order is kept: b.txt stays before a.txt.
  EXPECT_EQ(blocking_paths_from_error(test::classified_error("file_conflict", msg, {{"paths", "b.txt, a.txt"}})),
            (Strings{"b.txt", "a.txt"}));
  EXPECT_EQ(blocking_paths_from_error(test::classified_error("file_conflict", msg, {{"paths", "a.txt, , b.txt"}})),
            (Strings{"a.txt", "b.txt"}));
  // Empty pieces are dropped, and when nothing remains the answer is no value rather than an empty
  // list.
  EXPECT_FALSE(blocking_paths_from_error(test::classified_error("file_conflict", msg, {{"paths", ", , "}})));
  EXPECT_FALSE(blocking_paths_from_error(test::classified_error("file_conflict", "other", {{"paths", "a"}})));
  EXPECT_FALSE(blocking_paths_from_error(test::classified_error("network", msg, {{"paths", "a"}})));
  EXPECT_FALSE(blocking_paths_from_error(test::classified_error("file_conflict", msg)));
  EXPECT_TRUE(same_path("/tmp//x/", "/tmp/x"));
  EXPECT_FALSE(same_path("/tmp/x", "/tmp/y"));
}

}  // namespace
}  // namespace tw2::projects
