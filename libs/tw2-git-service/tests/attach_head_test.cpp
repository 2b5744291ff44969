/*
 * Checks how a repository with a detached HEAD gets back onto a branch. pick_attach_target decides
 * which branch fits and how to get there, and attach_head_to_branch carries that out for the
 * branch name the caller expects. A branch already at HEAD is simply checked out, or created from
 * a remote one; otherwise an existing branch may be moved to HEAD, with a backup branch if commits
 * would be lost. The tests bring about these situations with plain git commands in a clone, then
 * compare the choice, the outcome and the refs git reports.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git/branch_ops.hpp"
#include "tw2/git_service/actions/attach_head.hpp"

namespace tw2::git_service::test {
namespace {

// "work" is a clone of a bare origin; tests detach its HEAD in different places.
class AttachHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path seed = make_repo(tmp_.path() / "seed");
    origin_ = make_bare_clone(seed, tmp_.path() / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), "work"});
    work_ = tmp_.path() / "work";
    service_ = make_service(work_);
  }
  // Two layers: the outer result fails when the choice could not be made, while an empty inner
  // optional means that no branch fits. The tests check both before reading the target.
  git::GitExpected<std::optional<AttachTarget>> pick() { return pick_attach_target(service_->provider(), work_); }
  std::string rev(const std::string& name) { return git_line(work_, {"rev-parse", name}); }

  // Declared before the service so that the folder outlives it.
  TempDir tmp_;
  fs::path origin_, work_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(AttachHeadTest, ChoiceHelpers) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::function<bool(const std::string&)> is_b = [](const std::string& n) { return n == "b"; };
  const std::function<bool(const std::string&)> none = [](const std::string&) { return false; };
  const std::function<bool(const std::string&)> both[] = {none, is_b};
  // The predicates are tried in order, each over all names. The first one matches nothing, so the
  // second decides on "b"; with the first alone, the first name "a" is the fallback.
  EXPECT_EQ(first_matching_candidate(names, both), "b");
  EXPECT_EQ(first_matching_candidate(names, std::span(both, 1)), "a");
  EXPECT_EQ(first_matching_candidate({}, both), std::nullopt);
  // An earlier predicate wins over an earlier name.
  const std::function<bool(const std::string&)> prefer[] = {
      [](const std::string& n) { return n == "main"; }, [](const std::string& n) { return n.starts_with("rel"); }};
  using Names = std::vector<std::string>;
  for (const auto& [candidates, expected] : {std::pair{Names{"x", "release", "main"}, std::optional<std::string>("main")},
                                             std::pair{Names{"x", "release"}, std::optional<std::string>("release")},
                                             std::pair{Names{"x"}, std::optional<std::string>("x")},
                                             std::pair{Names{}, std::optional<std::string>()}})
    EXPECT_EQ(first_matching_candidate(candidates, prefer), expected);
  // Keeps all names that share the smallest distance, in their given order. A smaller distance
  // found later, as in the next list, discards what was collected before.
  const std::vector<std::pair<std::string, std::uint64_t>> pairs = {{"x", 5}, {"y", 2}, {"z", 2}};
  EXPECT_EQ(nearest_candidates(pairs), (std::vector<std::string>{"y", "z"}));
  const std::vector<std::pair<std::string, std::uint64_t>> closer_later = {{"a", 3}, {"b", 1}, {"c", 1}};
  EXPECT_EQ(nearest_candidates(closer_later), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(nearest_candidates({}).empty());
  const std::vector<std::string> local = {"main", "feature"};
  // Lines are read from the top, newest first. "commit: x" is no checkout, and "gone" is not among
  // the local branches, so the search goes on to the third line and finds "main".
  EXPECT_EQ(previous_branch_from_reflog("commit: x\ncheckout: moving from gone to main\n"
                                        "checkout: moving from main to feature\n",
                                        local),
            "main");
  // Subjects are trimmed; one without " to " names its branch up to the end.
  for (const auto& [reflog, expected] :
       {std::pair{"checkout: moving from gone\n  checkout: moving from feature  \n", std::optional<std::string>("feature")},
        std::pair{"checkout: moving from main\ncheckout: moving from feature to x\n", std::optional<std::string>("main")},
        std::pair{"checkout: moving from main to\ncheckout: moving from\n", std::optional<std::string>()}})
    EXPECT_EQ(previous_branch_from_reflog(reflog, local), expected) << reflog;
}

TEST_F(AttachHeadTest, ALocalBranchAtHeadIsCheckedOut) {
  // main and other both point at HEAD. Leaving other last is what makes it the choice, and nothing
  // has to be moved or backed up.
  git_ok(work_, {"branch", "other"});
  git_ok(work_, {"checkout", "-q", "other"});
  git_ok(work_, {"checkout", "-q", "--detach"});
  auto target = pick();
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(**target, (AttachTarget{"other", attach_kinds::AtHead{}}));
  auto outcome = attach_head_to_branch(*service_, "other");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (AttachOutcome{"other", std::nullopt}));
  // symbolic-ref fails on a detached HEAD, so getting a name here also proves that HEAD is
  // attached.
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "other");
}

TEST_F(AttachHeadTest, ARemoteBranchAtHeadCreatesATrackingBranch) {
  git_ok(work_, {"checkout", "-q", "--detach"});
  // With the local main gone, origin/main is what remains at HEAD. Git allows the deletion because
  // the detached HEAD has no branch checked out.
  git_ok(work_, {"branch", "-q", "-D", "main"});
  auto outcome = attach_head_to_branch(*service_, "main");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git_line(work_, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
}

TEST_F(AttachHeadTest, UniqueCommitsAreKeptOnABackupBranch) {
  // Read before the commit below, which puts main one ahead of origin/main. Detaching at this
  // commit leaves HEAD at the remote tip and main with a commit found nowhere else.
  const std::string remote_tip = rev("origin/main");
  write_file(work_ / "local.txt", "only here\n");
  const std::string unique = commit_all(work_, "local only");
  git_ok(work_, {"branch", "main-unpushed", unique});  // takes the first backup name
  git_ok(work_, {"checkout", "-q", "--detach", remote_tip});
  auto target = pick();
  ASSERT_TRUE(target && *target);
  // The target carries main's old tip, the upstream to use and the need for a backup.
  EXPECT_EQ(**target, (AttachTarget{"main", attach_kinds::MoveExisting{unique, "origin/main", true}}));

  // The choice is made again at this point, and a name that no longer agrees is refused before
  // anything moves. The attach that follows still finds main as it was.
  auto stale = attach_head_to_branch(*service_, "feature");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "The branch to attach is now main, not feature. Open the menu again.");

  auto outcome = attach_head_to_branch(*service_, "main");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (AttachOutcome{"main", "main-unpushed-2"}));
  // The backup keeps the old tip reachable, and "main-unpushed" from above is left alone by
  // counting up to "-2".
  EXPECT_EQ(rev("main-unpushed-2"), unique);
  EXPECT_EQ(rev("main"), remote_tip);
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST_F(AttachHeadTest, WorkingTreePathsNamedLikeRevisionsLeaveTheChoiceAlone) {
  const std::string remote_tip = rev("origin/main");
  write_file(work_ / "local.txt", "only here\n");
  const std::string unique = commit_all(work_, "local only");
  // Git refuses a bare argument that could be a revision or a file as ambiguous. These files would
  // make "HEAD" and "origin/main" fail wherever such a name is passed without saying which is
  // meant.
  write_file(work_ / "HEAD", "a file\n");
  write_file(work_ / "origin" / "main", "a file\n");
  git_ok(work_, {"checkout", "-q", "--detach", remote_tip});
  auto moved = pick();
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_TRUE(*moved);
  EXPECT_EQ(**moved, (AttachTarget{"main", attach_kinds::MoveExisting{unique, "origin/main", true}}));

  // Two branches at HEAD: only the reflog tells that b was the one left.
  git_ok(work_, {"branch", "a"});
  git_ok(work_, {"checkout", "-q", "-b", "b"});
  git_ok(work_, {"checkout", "-q", "--detach"});
  auto previous = pick();
  ASSERT_TRUE(previous) << previous.error().display();
  ASSERT_TRUE(*previous);
  EXPECT_EQ(**previous, (AttachTarget{"b", attach_kinds::AtHead{}}));
}

TEST_F(AttachHeadTest, NoFittingBranch) {
  git_ok(work_, {"remote", "remove", "origin"});
  git_ok(work_, {"checkout", "-q", "-b", "diverged"});
  write_file(work_ / "d.txt", "d\n");
  commit_all(work_, "d");
  git_ok(work_, {"checkout", "-q", "--detach", "main"});
  git_ok(work_, {"branch", "-q", "-D", "main"});
  write_file(work_ / "e.txt", "e\n");
  // Committed on the detached HEAD. diverged and HEAD now each have a commit the other lacks, so
  // diverged cannot be moved forward to HEAD.
  commit_all(work_, "e");
  auto outcome = attach_head_to_branch(*service_, "diverged");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "No branch fits the commit this repository is on. Create a new branch instead.");
}

TEST_F(AttachHeadTest, APreviousBranchBehindHeadIsFastForwarded) {
  // No remote: only the reflog can name the branch, and no upstream is set.
  git_ok(work_, {"remote", "remove", "origin"});
  git_ok(work_, {"checkout", "-q", "--detach"});
  // Committing on the detached HEAD leaves main one commit behind.
  write_file(work_ / "n.txt", "n\n");
  const std::string head = commit_all(work_, "n");
  const std::string old = rev("main");
  auto target = pick();
  ASSERT_TRUE(target) << target.error().display();
  ASSERT_TRUE(*target);
  // All of main's commits are reachable from HEAD, so moving it loses nothing and no backup is
  // asked for.
  EXPECT_EQ(**target, (AttachTarget{"main", attach_kinds::MoveExisting{old, std::nullopt, false}}));
  auto outcome = attach_head_to_branch(*service_, "main");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(rev("main"), head);
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git::branch_upstream(service_->provider(), work_, "main"), std::nullopt);
}

TEST_F(AttachHeadTest, AReflogSubjectThatIsNotUtf8StillLeavesThePreviousBranch) {
  // Git keeps a commit subject's bytes as written; one Latin-1 message among
  // the reflog's subjects must not hide the checkout line below it.
  git_ok(work_, {"remote", "remove", "origin"});
  git_ok(work_, {"checkout", "-q", "--detach"});
  write_file(work_ / "n.txt", "n\n");
  git_ok(work_, {"add", "n.txt"});
  // Puts the raw byte into the newest reflog entry, above the checkout line that names main.
  git_ok(work_, {"commit", "-q", "-m", "caf\xe9"});
  const std::string old = rev("main");
  auto target = pick();
  ASSERT_TRUE(target) << target.error().display();
  ASSERT_TRUE(*target);
  EXPECT_EQ(**target, (AttachTarget{"main", attach_kinds::MoveExisting{old, std::nullopt, false}}));
}

// The same layout as in the fast-forward test, except that main still tracks origin/main, which is
// not at HEAD. The call succeeds and returns no target.
TEST_F(AttachHeadTest, APreviousBranchWithAnUpstreamElsewhereDoesNotFit) {
  git_ok(work_, {"checkout", "-q", "--detach"});
  write_file(work_ / "n.txt", "n\n");
  commit_all(work_, "n");
  auto target = pick();
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_FALSE(*target);
}

TEST_F(AttachHeadTest, RefusesWhileLoading) {
  git_ok(work_, {"checkout", "-q", "--detach"});
  // Set after the service is ready, so the refusal comes from this flag alone.
  service_->state().loading = true;
  auto outcome = attach_head_to_branch(*service_, "main");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "state not ready: still loading from cache");
  // Git prints the literal "HEAD" for a detached HEAD, so the refused call has left the repository
  // as it was.
  EXPECT_EQ(git_line(work_, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
}

}  // namespace
}  // namespace tw2::git_service::test
