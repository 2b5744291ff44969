// Branch, tag and worktree actions of the repository service: each change is
// checked with plain git afterwards, on the clone and on its bare origin.
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git_service/actions/branch_actions.hpp"
#include "tw2/git_service/actions/tag_actions.hpp"
#include "tw2/git_service/actions/worktree_actions.hpp"

namespace tw2::git_service::test {
namespace {

namespace ve = vcs::vcs_errors;

// Gives null for errors other than CommandFailed and for those without a git classification. The
// pointer leads into the error's own data, so the error has to outlive its use.
const git::GitErrorKind* kind_of(const vcs::VcsError& error) {
  const auto* failed = error.get_if<ve::CommandFailed>();
  return failed ? dynamic_cast<const git::GitErrorKind*>(failed->classification.get()) : nullptr;
}

// "work" is a clone of a bare origin with a pushed branch "feature" that
// main does not contain.
class RefActionsTest : public ::testing::Test {
 protected:
  // Pushes feature before going back to main. The branch then exists on both sides, holds a commit
  // main lacks, and is not checked out, so git's refusal to delete a checked out branch does not
  // get in the way.
  void SetUp() override {
    origin_ = make_bare_clone(make_repo(tmp_ / "seed"), tmp_ / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), "work"});
    work_ = tmp_ / "work";
    git_ok(work_, {"checkout", "-q", "-b", "feature"});
    write_file(work_ / "f.txt", "feature");
    commit_all(work_, "feature work");
    git_ok(work_, {"push", "-q", "origin", "feature"});
    git_ok(work_, {"checkout", "-q", "main"});
    service_ = make_service(work_, events_);
  }
  // Makes origin turn down every later push, deletions included: git drops the whole push when
  // pre-receive exits with a nonzero status. The hook must be executable, or git passes over it.
  void reject_pushes() {
    write_file(origin_ / "hooks" / "pre-receive", "#!/bin/sh\necho refused >&2\nexit 1\n");
    fs::permissions(origin_ / "hooks" / "pre-receive", fs::perms::owner_all);
  }
  // Snapshot of all refs with their object ids; equal text before and after means none was added,
  // moved or deleted. HEAD is not part of it.
  std::string refs(const fs::path& repo) { return git_ok(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}); }

  // First member, hence the last to be destroyed, after the service that works below this
  // directory.
  TempDir tmp_;
  fs::path origin_, work_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(RefActionsTest, LocalBranchDeletionNeedsForceForUnmergedWork) {
  auto refused = delete_local_branch(*service_, "feature", false);
  ASSERT_FALSE(refused);
  // The refusal must arrive classified, since callers need to tell unmerged work from other
  // failures before they offer force.
  const auto* kind = kind_of(refused.error());
  ASSERT_NE(kind, nullptr) << refused.error().display();
  EXPECT_TRUE(kind->is<git::git_error_kinds::BranchNotFullyMerged>());
  EXPECT_NE(git_line(work_, {"branch", "--list", "feature"}), "");
  EXPECT_TRUE(events_->take().empty()) << "a failed step reloads nothing";

  ASSERT_TRUE(delete_local_branch(*service_, "feature", true));
  EXPECT_EQ(git_line(work_, {"branch", "--list", "feature"}), "");
  // The whole list is compared, so a deletion reloads the branches and nothing else. Taking also
  // empties the list, so each check sees only what came after the one before.
  EXPECT_EQ(events_->take(), std::vector<std::string>{"vcs://state/branches"});

  // "-D" is a name, never the force option: main stays.
  const std::string before = refs(work_);
  // Internal and not CommandFailed, the error git's own refusal gave above; the name is turned
  // down as a name.
  EXPECT_TRUE(delete_local_branch(*service_, "-D", false).error().is<ve::Internal>());
  EXPECT_EQ(refs(work_), before);
}

TEST_F(RefActionsTest, OriginBranchDeletionTakesTheRemotePrefixAndOnlyTheBranch) {
  git_ok(origin_, {"tag", "feature", "main"});  // a tag of the same name stays
  // The prefix is stripped before the push, so the branch deleted on origin is feature and not
  // origin/feature.
  ASSERT_TRUE(delete_origin_branch(*service_, "origin/feature"));
  EXPECT_EQ(git_line(origin_, {"branch", "--list", "feature"}), "");
  EXPECT_EQ(git_line(origin_, {"tag", "-l"}), "feature");
  EXPECT_NE(git_line(work_, {"branch", "--list", "feature"}), "") << "the local branch is not touched";
  EXPECT_EQ(events_->take(), std::vector<std::string>{"vcs://state/branches"});

  // Puts the deleted branch back. This has to happen before the hook is installed, which would
  // refuse this push as well.
  git_ok(work_, {"push", "-q", "origin", "feature"});
  reject_pushes();
  // Given without the prefix this time; both spellings mean the same branch.
  auto refused = delete_origin_branch(*service_, "feature");
  ASSERT_FALSE(refused);
  EXPECT_NE(kind_of(refused.error()), nullptr) << refused.error().display();
  EXPECT_NE(git_line(origin_, {"branch", "--list", "feature"}), "");
  EXPECT_TRUE(events_->take().empty());
}

// Checks that a push to a server which accepts and then says nothing ends by the limit passed in,
// with its processes gone and the mutex free.
TEST_F(RefActionsTest, OriginBranchDeletionAgainstASilentServerEndsByItsTimeOut) {
  const SilentListener server;
  git_ok(work_, {"remote", "set-url", "origin", server.url("/r.git")});
  // A service of its own, whose handles log the processes they start, so the test can later find
  // the group the push ran in.
  GitRepoService service(work_, pid_logging_handles(tmp_ / "wrap"));
  auto out = delete_origin_branch(service, "feature", std::chrono::seconds(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Timeout>()) << out.error().display();
  const int pgid = logged_group(tmp_ / "wrap", " push ");
  // Without a logged push the next check would have no group to look for and would prove nothing.
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(process_group_gone(pgid)) << "no git child is left behind";
  // Success takes the mutex, hence the unlock that follows.
  EXPECT_TRUE(service.service_op_mutex().try_lock()) << "the mutex is released on failure";
  service.service_op_mutex().unlock();
}

TEST_F(RefActionsTest, DetachHeadKeepsTheCommit) {
  const std::string head = git_line(work_, {"rev-parse", "HEAD"});
  ASSERT_TRUE(detach_head(*service_));
  // HEAD is a symbolic ref only while it is on a branch, so the failure of this command is the
  // sign of a detached HEAD.
  EXPECT_FALSE(git_run(work_, {"symbolic-ref", "-q", "HEAD"}));
  EXPECT_EQ(git_line(work_, {"rev-parse", "HEAD"}), head);
  EXPECT_FALSE(events_->take().empty());
}

TEST_F(RefActionsTest, TagsAreMirroredOnOriginAndAFailedPushIsAWarning) {
  auto created = create_tag(*service_, "v1", "feature");
  ASSERT_TRUE(created) << created.error().display();
  // The value tells whether origin took the change too; it is true exactly where the warning is
  // absent in the cases here.
  EXPECT_TRUE(created->value);
  EXPECT_EQ(created->warning, std::nullopt);
  // Compared with feature while main is checked out, so a tag put on HEAD by mistake would show.
  // Equality with a commit id also means the tag is lightweight: an annotated one would resolve to
  // its own object.
  EXPECT_EQ(git_line(origin_, {"rev-parse", "v1"}), git_line(work_, {"rev-parse", "feature"}));
  EXPECT_EQ(events_->take(), std::vector<std::string>{"vcs://state/history"});

  // An existing name is an error and does not move the tag, here or on origin.
  auto twice = create_tag(*service_, "v1", "main");
  ASSERT_FALSE(twice);
  EXPECT_NE(kind_of(twice.error()), nullptr);
  EXPECT_EQ(git_line(origin_, {"rev-parse", "v1"}), git_line(work_, {"rev-parse", "feature"}));

  auto deleted = delete_tag(*service_, "v1");
  ASSERT_TRUE(deleted && deleted->value);
  EXPECT_EQ(git_line(work_, {"tag", "-l"}), "");
  EXPECT_EQ(git_line(origin_, {"tag", "-l"}), "");
  // Clears the deletion's events, so that the loop below starts from an empty list.
  events_->take();

  // The origin refuses: the local change stands, the refusal is a warning.
  reject_pushes();
  // Creation runs first because the deletion needs the local v2 it leaves behind.
  for (bool remove : {false, true}) {
    auto out = remove ? delete_tag(*service_, "v2") : create_tag(*service_, "v2", "main");
    ASSERT_TRUE(out) << out.error().display();
    // The call succeeds while the value is false: the caller must look at the warning to learn
    // that origin was not changed.
    EXPECT_FALSE(out->value);
    EXPECT_TRUE(out->warning.has_value());
    EXPECT_EQ(git_line(work_, {"tag", "-l"}), remove ? "" : "v2");
    EXPECT_EQ(events_->take(), std::vector<std::string>{"vcs://state/history"});
  }
  EXPECT_EQ(git_line(origin_, {"tag", "-l"}), "");

  // Both repositories go into one text, so a single comparison shows that none of the three
  // refused calls touched either.
  const std::string before = refs(work_) + refs(origin_);
  EXPECT_TRUE(create_tag(*service_, "--delete", "main").error().is<ve::Internal>());
  EXPECT_TRUE(create_tag(*service_, "ok", "--output=x").error().is<ve::Internal>());
  EXPECT_TRUE(delete_tag(*service_, "-d").error().is<ve::Internal>());
  EXPECT_EQ(refs(work_) + refs(origin_), before);
  // Had the target been read as an option, a file of this name could have appeared in the work
  // tree.
  EXPECT_FALSE(fs::exists(work_ / "x"));
}

TEST_F(RefActionsTest, WorktreeRemovalRefusesTheMainOneAndRemovesALinkedOne) {
  git_ok(work_, {"worktree", "add", "-q", (tmp_ / "linked").string(), "feature"});
  // The main worktree and an unknown path have errors of their own, and neither refusal reloads
  // anything.
  auto main_refused = remove_worktree(*service_, work_.string(), false);
  ASSERT_FALSE(main_refused);
  EXPECT_TRUE(main_refused.error().is<ve::MainWorktree>());
  EXPECT_TRUE(remove_worktree(*service_, (tmp_ / "nowhere").string(), false).error().is<ve::NotAWorktree>());
  EXPECT_TRUE(events_->take().empty());

  auto removed = remove_worktree(*service_, (tmp_ / "linked").string(), false);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(tmp_ / "linked"));
  // The directory being gone is not enough: git also keeps a record of linked worktrees, and that
  // entry must have been removed too.
  EXPECT_EQ(git_ok(work_, {"worktree", "list", "--porcelain"}).find("linked"), std::string::npos);
  EXPECT_EQ(events_->take(), std::vector<std::string>{"vcs://state/branches"});
}

TEST_F(RefActionsTest, WorktreeRefusalsTakeNoActionGuard) {
  struct CountingHook : RepoServiceHook {
    int guards = 0;
    // Returns an empty guard; the count is what matters, and the removal below goes through all
    // the same.
    std::shared_ptr<void> action_guard() override {
      ++guards;
      return nullptr;
    }
  };
  auto hook = std::make_shared<CountingHook>();
  service_->add_hook(hook);
  git_ok(work_, {"worktree", "add", "-q", (tmp_ / "linked").string(), "feature"});

  // Force is on in both calls, which shows that it does not get round these two refusals.
  EXPECT_TRUE(remove_worktree(*service_, work_.string(), true).error().is<ve::MainWorktree>());
  EXPECT_TRUE(remove_worktree(*service_, (tmp_ / "nowhere").string(), true).error().is<ve::NotAWorktree>());
  EXPECT_EQ(hook->guards, 0);

  ASSERT_TRUE(remove_worktree(*service_, (tmp_ / "linked").string(), false));
  // The earlier refusals added nothing, so the single guard belongs to the removal that really
  // ran.
  EXPECT_EQ(hook->guards, 1);
}

// The linked worktree and the tag exist so that each call would have something to act on; the
// loading flag is then the reason for the refusal.
TEST_F(RefActionsTest, EveryActionRefusesWhileTheStateLoads) {
  git_ok(work_, {"worktree", "add", "-q", (tmp_ / "linked").string(), "feature"});
  git_ok(work_, {"tag", "t"});
  service_->state().loading = true;
  const std::string before = refs(work_) + refs(origin_) + git_ok(work_, {"worktree", "list"});
  // The list is evaluated from left to right, so all three actions have run before the first
  // result is checked.
  const git::GitExpected<void> voids[] = {delete_local_branch(*service_, "feature", true),
                                          delete_origin_branch(*service_, "feature"), detach_head(*service_)};
  for (const auto& out : voids) EXPECT_TRUE(out.error().is<ve::StateNotReady>());
  EXPECT_TRUE(create_tag(*service_, "n", "main").error().is<ve::StateNotReady>());
  EXPECT_TRUE(delete_tag(*service_, "t").error().is<ve::StateNotReady>());
  EXPECT_TRUE(remove_worktree(*service_, (tmp_ / "linked").string(), true).error().is<ve::StateNotReady>());
  EXPECT_EQ(refs(work_) + refs(origin_) + git_ok(work_, {"worktree", "list"}), before);
  // The ref snapshot does not include HEAD, so this separate check shows that detach_head left it
  // on its branch.
  EXPECT_TRUE(git_run(work_, {"symbolic-ref", "-q", "HEAD"}));
}

TEST(BranchOpErrorToIpc, ValuesOfEachKind) {
  namespace b = branch_op_errors;
  // Expects the string alternative; std::get throws if the conversion produced a VcsError, which
  // fails the test.
  auto text = [](const BranchOpError& e) { return std::get<std::string>(branch_op_error_to_ipc(e)); };
  EXPECT_EQ(text(b::NoSuchBranch{"x"}), "There is no branch x.");
  EXPECT_EQ(text(b::NotOnOrigin{"up/x"}), "up/x is on a server other than origin and cannot be deleted here.");
  // This kind becomes a VcsError and not a text, so a caller can treat it like the refusal git
  // gives when asked to delete topic without force.
  const auto unmerged = std::get<vcs::VcsError>(branch_op_error_to_ipc(b::NotFullyMerged{"topic"}));
  const auto* failed = unmerged.get_if<ve::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->stderr_text, "error: the branch 'topic' is not fully merged");
  EXPECT_EQ(*kind_of(unmerged), git::GitErrorKind(git::git_error_kinds::BranchNotFullyMerged{"topic"}));
  // The same classification git's own refusal gets.
  EXPECT_EQ(git::classify_git_stderr(failed->stderr_text), *kind_of(unmerged));
  // An error that already is a VcsError passes through with its own kind, here Timeout, instead of
  // being turned into text.
  const auto passed = std::get<vcs::VcsError>(branch_op_error_to_ipc(b::Vcs{vcs::VcsError(ve::Timeout{})}));
  EXPECT_TRUE(passed.is<ve::Timeout>());
}

}  // namespace
}  // namespace tw2::git_service::test
