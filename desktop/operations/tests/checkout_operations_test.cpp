/*
 * Runs the branch and commit checkout bodies and compares their replies, their prompts and their
 * events with what git itself reports afterwards. Git cases work in a real repository made anew
 * for each test; the Vossel case uses the scripted engine. Refusals are expected before an
 * operation is registered, which shows as an empty list of op: events. The cancellation case stops
 * git in the middle of its reset with a filter and two named pipes, so that a second thread can
 * cancel at a known point.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bodies_fixture.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/checkout_operations.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;
using commands::PromptResponse;

// `topic` starts on the same commit as `main`, so a switch between them changes no file unless a
// test commits something first.
struct CheckoutTest : BodiesTest {
  fs::path root;
  void SetUp() override {
    root = make_repo(tmp.path() / "game");
    git_ok(root, {"branch", "topic"});
    repos->add_git(kGitProject, "", root);
    repos->add_vossel(kVosselProject);
  }
  CheckoutBranchArgs branch_args(std::string project = kGitProject) {
    CheckoutBranchArgs a;
    a.project_id = std::move(project);
    a.name = "topic";
    a.window = "main";
    return a;
  }
  // `skip_confirm` is left at its default, with which the body asks before it checks out; tests
  // that want no prompt set it themselves.
  CheckoutCommitArgs commit_args(std::string id, std::string project = kGitProject) {
    CheckoutCommitArgs a;
    a.project_id = std::move(project);
    a.commit_id = std::move(id);
    return a;
  }
  // Gives the branch name, or the literal "HEAD" when the checkout is detached.
  std::string current() { return git_line(root, {"rev-parse", "--abbrev-ref", "HEAD"}); }
};

TEST_F(CheckoutTest, ACleanSwitchAsksNothing) {
  auto result = checkout_branch_operation(env, branch_args());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(current(), "topic");
  EXPECT_TRUE(repos->prompts.asked.empty());
  // Compares the serialized text, which pins the key names, their order and the explicit nulls all
  // at once.
  EXPECT_EQ(result->dump(),
            R"({"stashPopError":null,"stashConflict":null,"fastForwarded":null,"submodules":{"skipped":[],"failed":[],"detached":[],"keptSparse":[]}})");
  EXPECT_EQ(started_payload()["title"], "Switch Branch");
  EXPECT_EQ(started_payload()["icon"]["name"], "gitBranch");
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "git_branch_switched");
  EXPECT_EQ(repos->reconciled, 1);
}

// A name that is neither a branch nor a commit gets the no-branch reply
// before anyone is asked or anything is stashed; a tag still switches.
TEST_F(CheckoutTest, AnUnknownBranchIsRefusedBeforeAnythingHappens) {
  const std::string head = git_line(root, {"rev-parse", "HEAD"});
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "changed files" : "clean");
    if (dirty) write_file(root / "a.txt", "x\n");
    // This answer would let the switch go on if the body asked. The empty `asked` below therefore
    // shows that the name is checked before the changed files are.
    repos->prompts.answers = {PromptResponse::BringChanges};
    auto args = branch_args();
    args.name = "no-such";
    auto refused = checkout_branch_operation(env, args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "There is no branch no-such.");
    EXPECT_TRUE(repos->prompts.asked.empty()) << "nobody is asked about changes";
    EXPECT_EQ(git_line(root, {"stash", "list"}), "") << "nothing stashed";
    EXPECT_EQ(current(), "main");
    EXPECT_EQ(git_line(root, {"rev-parse", "HEAD"}), head);
    if (dirty) {
      EXPECT_EQ(read_file(root / "a.txt"), "x\n");
    }
  }
  EXPECT_TRUE(op_events().empty());
  EXPECT_TRUE(analytics.empty());

  fs::remove(root / "a.txt");
  // The tag names the commit of `topic` without being a branch, so the name check has to accept
  // more than branches.
  git_ok(root, {"tag", "v1", "topic"});
  auto args = branch_args();
  args.name = "v1";
  auto tagged = checkout_branch_operation(env, args);
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(current(), "HEAD") << "a tag is checked out detached";
}

// As git does, a branch that only a remote has is switched to as a new
// local branch tracking it.
TEST_F(CheckoutTest, ABranchOnlyARemoteHasIsSwitchedToAndTracked) {
  git_ok(root, {"branch", "remote-only", "topic"});
  // The repository serves as its own remote. The fetch has to come before the delete: it copies
  // the branch to origin/remote-only, which is all that is left once the local branch is gone.
  git_ok(root, {"remote", "add", "origin", root.string()});
  git_ok(root, {"fetch", "-q", "origin"});
  git_ok(root, {"branch", "-D", "remote-only"});
  auto args = branch_args();
  args.name = "remote-only";
  auto switched = checkout_branch_operation(env, args);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(current(), "remote-only");
  EXPECT_EQ(git_line(root, {"rev-parse", "--abbrev-ref", "remote-only@{upstream}"}), "origin/remote-only");
  EXPECT_EQ(op_events().back(), "op:finished");
}

// With remote branches present, a name that would match them as a pattern
// is no target either: the changed files are neither asked about nor stashed.
TEST_F(CheckoutTest, APatternLikeNameIsNoRemoteBranch) {
  git_ok(root, {"remote", "add", "origin", root.string()});
  git_ok(root, {"fetch", "-q", "origin"});
  write_file(root / "a.txt", "x\n");
  // After the fetch origin/topic exists, and "t*" or "?opic" would find it if the name were used
  // as a glob. The empty name gets the same reply with nothing in its place: "There is no branch
  // .".
  for (const std::string name : {"*", "", "t*", "?opic"}) {
    SCOPED_TRACE(name);
    repos->prompts.answers = {PromptResponse::Continue};
    auto args = branch_args();
    args.name = name;
    auto refused = checkout_branch_operation(env, args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "There is no branch " + name + ".");
    EXPECT_TRUE(repos->prompts.asked.empty());
    EXPECT_EQ(git_line(root, {"stash", "list"}), "");
    EXPECT_EQ(read_file(root / "a.txt"), "x\n");
    EXPECT_EQ(current(), "main");
  }
  EXPECT_TRUE(op_events().empty());
}

TEST_F(CheckoutTest, ChangedFilesAreAskedAboutAndAbortStopsBeforeAnyOperation) {
  for (auto name : {"a.txt", "b.txt", "c.txt"}) write_file(root / name, "x\n");
  // An aborted prompt answers with a JSON error of category "cancelled", unlike the plain text for
  // an unknown branch. The question comes before registration, so no start or failure event is
  // sent.
  repos->prompts.answers = {PromptResponse::Abort};
  auto refused = checkout_branch_operation(env, branch_args());
  ASSERT_FALSE(refused);
  EXPECT_EQ(nlohmann::json::parse(refused.error())["category"], "cancelled");
  ASSERT_EQ(repos->prompts.asked.size(), 1u);
  const auto& prompt = std::get<commands::prompts::DirtyWorkingCopy>(repos->prompts.asked[0]);
  EXPECT_EQ(prompt.changed_count, 3u);
  EXPECT_EQ(prompt.title, "Switch branch");
  EXPECT_EQ(prompt.icon, "gitBranch");
  EXPECT_TRUE(op_events().empty());
  EXPECT_EQ(current(), "main");

  // The abort left the three files in place, so the second run meets the same changes.
  // BringChanges must carry them over: a.txt still reads "x" on `topic`.
  repos->prompts.answers = {PromptResponse::BringChanges};
  auto brought = checkout_branch_operation(env, branch_args());
  ASSERT_TRUE(brought) << brought.error();
  EXPECT_EQ(current(), "topic");
  EXPECT_EQ(read_file(root / "a.txt"), "x\n");
}

TEST_F(CheckoutTest, AMergeInProgressRefusesTheSwitch) {
  git_ok(root, {"checkout", "-q", "topic"});
  // Both branches change the same file from the same base, so the merge below cannot be resolved
  // by git and stays in progress.
  write_file(root / "README.md", "topic\n");
  commit_all(root, "topic");
  git_ok(root, {"checkout", "-q", "main"});
  write_file(root / "README.md", "main\n");
  commit_all(root, "main");
  // A conflicting merge exits with an error, so this uses git_run, whose outcome is ignored here,
  // and not git_ok.
  git_run(root, {"merge", "topic"});  // stops with a conflict
  // The merge was made by git directly, outside the service, so its RepoInfo is reloaded before
  // the body is asked to switch.
  ASSERT_TRUE(git_service::reload_state_after_head_change(*repos->projects[kGitProject][""].git,
                                                          {git_service::SliceKind::RepoInfo}));
  auto refused = checkout_branch_operation(env, branch_args());
  ASSERT_FALSE(refused);
  EXPECT_EQ(nlohmann::json::parse(refused.error())["message"],
            vcs::VcsError(vcs::vcs_errors::MergeInProgress{}).user_message());
  EXPECT_TRUE(op_events().empty());
}

TEST_F(CheckoutTest, AVosselSwitchPublishesFiveSlicesEvenWhenBranchesCannotBeListed) {
  // A failure to list branches is tolerated: the switch succeeds and the branches slice is still
  // published, as the last of the five.
  vossel->fail_branches = vcs::VcsError::internal("offline");
  auto result = checkout_branch_operation(env, branch_args(kVosselProject));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/history", "vcs://state/tree",
                             "vcs://state/pull_state", "vcs://state/branches"}));
  EXPECT_EQ(analytics.back().name, "vossel_branch_switched");
  EXPECT_TRUE(vossel->switch_had_progress) << "the engine's progress reaches the operation";
  slices.clear();
  // A history failure, in contrast, fails the whole operation, and then not one slice goes out.
  // The operation was already registered, so its last event is "op:failed".
  vossel->fail_history = vcs::VcsError::internal("history failed");
  EXPECT_FALSE(checkout_branch_operation(env, branch_args(kVosselProject)));
  EXPECT_TRUE(slices.empty());
  EXPECT_EQ(op_events().back(), "op:failed");
}

TEST_F(CheckoutTest, CheckingOutACommitAsksFirstUnlessSkipped) {
  const std::string first = git_line(root, {"rev-parse", "HEAD"});
  write_file(root / "README.md", "second\n");
  commit_all(root, "second");
  // No answer is scripted, so the prompt gets Abort. Declining here is a successful result holding
  // false, not a "cancelled" error as with a branch switch.
  auto declined = checkout_commit_operation(env, commit_args(first));
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  ASSERT_EQ(repos->prompts.asked.size(), 1u);
  const auto& prompt = std::get<commands::prompts::Confirm>(repos->prompts.asked[0]);
  EXPECT_EQ(prompt.title, "Checkout Commit");
  EXPECT_EQ(prompt.description.size(), 119u);
  EXPECT_EQ(prompt.confirm_label, "Continue");
  EXPECT_TRUE(op_events().empty());

  // BringChanges belongs to the changed-files prompt and is not taken as consent to this one, so
  // the result is false again.
  repos->prompts.answers = {PromptResponse::BringChanges};
  EXPECT_FALSE(*checkout_commit_operation(env, commit_args(first)));

  auto skipped = commit_args(first);
  skipped.skip_confirm = true;
  auto done = checkout_commit_operation(env, skipped);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  // Two prompts came from the two declined runs; the skipped run added none.
  EXPECT_EQ(repos->prompts.asked.size(), 2u);
  EXPECT_EQ(git_line(root, {"rev-parse", "HEAD"}), first);
  // The declined runs registered nothing, so the first start event belongs to this checkout.
  EXPECT_EQ(started_payload()["title"], "Checkout");
  EXPECT_EQ(repos->reconciled, 1);
}

TEST_F(CheckoutTest, ACancelWhileTheResetWritesFilesLetsTheCheckoutEnd) {
  const std::string first = git_line(root, {"rev-parse", "HEAD"});
  const std::string first_text = read_file(root / "README.md");
  write_file(root / "README.md", "second\n");
  commit_all(root, "second");
  // A smudge filter holds git's reset while README.md is written: it tells
  // `started`, then waits for a line on `release`.
  const fs::path git = root / ".git";
  // Opening a named pipe blocks until its other end is opened too. That is what makes the filter
  // and the waiter thread meet without any sleeping.
  ASSERT_EQ(::mkfifo((git / "started").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((git / "release").c_str(), 0600), 0);
  const fs::path filter = git / "hold-filter";
  // The filter holds only while `armed` exists and removes that file first, so one run waits and
  // later ones go straight to `cat`, which passes the content through unchanged. The paths stand
  // in single quotes, so the temporary directory's path must contain none.
  write_file(filter, "#!/bin/sh\nif [ -e '" + (git / "armed").string() + "' ]; then\n  rm -f '" +
                         (git / "armed").string() + "'\n  echo in > '" + (git / "started").string() +
                         "'\n  read line < '" + (git / "release").string() + "'\nfi\ncat\n");
  fs::permissions(filter, fs::perms::owner_all);
  git_ok(root, {"config", "filter.hold.smudge", filter.string()});
  // Kept in .git/info and not in a .gitattributes file, so the working copy gains no file of its
  // own from the setup.
  write_file(git / "info/attributes", "README.md filter=hold\n");
  write_file(git / "armed", "");

  std::thread waiter([&] {
    {
      // Returns from opening only once the filter writes to `started`, which means git is now in
      // the middle of writing README.md.
      std::ifstream started(git / "started");
      std::string line;
      std::getline(started, line);
    }
    // The main thread is still inside the checkout, so the registry must hold exactly that one
    // operation.
    const auto running = h.operations->list();
    ASSERT_EQ(running.size(), 1u);
    (void)h.operations->cancel(running[0].id);
    // Waits for the filter to open `release`; when the cancel killed git and
    // its filter, the test opens it below once the checkout has returned.
    const int fd = ::open((git / "release").c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  });
  auto args = commit_args(first);
  args.skip_confirm = true;
  const auto done = checkout_commit_operation(env, args);
  // Opening the read end without blocking succeeds even with no writer, and it frees a waiter
  // still stuck in its own open. It is closed only after the join, so the waiter's write always
  // finds a reader.
  const int drain = ::open((git / "release").c_str(), O_RDONLY | O_NONBLOCK);
  waiter.join();
  if (drain >= 0) ::close(drain);
  // The cancel came while files were being written, yet the checkout must report success and be
  // complete: HEAD, the file's text and the status all match the first commit, and no index.lock
  // is left behind.
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(git_line(root, {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(read_file(root / "README.md"), first_text);
  EXPECT_EQ(git_line(root, {"status", "--porcelain", "--untracked-files=no"}), "");
  EXPECT_FALSE(fs::exists(git / "index.lock"));
  EXPECT_EQ(op_events().back(), "op:finished");
}

// Between the last two calls the second argument adds the sentence about pulling from the remote,
// and the third gives the count and its wording: 1 makes "1 unpushed revision", 3 makes "3
// unpushed revisions". The first call pins its text by length alone, so any rewording that changes
// the length needs a new number here.
TEST(CheckoutDescription, SentencesByCase) {
  EXPECT_EQ(checkout_commit_description(false, true, 0, true).size(), 157u);
  EXPECT_EQ(checkout_commit_description(true, false, 1, false),
            "This will set all files in your project to this revision.\n\n1 unpushed revision after it will be "
            "removed from this branch.");
  EXPECT_EQ(checkout_commit_description(true, true, 3, false),
            "This will set all files in your project to this revision. You can go back to the latest state by "
            "pulling from the remote.\n\n3 unpushed revisions after it will be removed from this branch.");
}

}  // namespace
}  // namespace tw2::operations::test
