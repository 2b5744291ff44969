/*
 * Runs commit-and-sync and the push of a nested repository against real git repositories in
 * temporary folders. The fixture tests share one layout: a bare origin with two clones, `repo_`,
 * which the service works on, and `other_`, whose pushes move the origin on. A test first shapes
 * the two histories so that a pull is or is not needed, then runs the flow and checks both the
 * returned outcome and the commits git really holds. The progress tests hand a channel to the
 * flow, drain it after the flow has returned, and check the order and range of what it collected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "service_fixture.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git_service/actions/commit_sync.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

class CommitSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed only serves as the source of the bare origin. Both clones come from that origin, so
    // they start at the same commit with `origin` already set up for fetch and push.
    const fs::path seed = make_repo(tmp_.path() / "seed");
    origin_ = make_bare_clone(seed, tmp_.path() / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_.path() / "repo").string()});
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_.path() / "other").string()});
    repo_ = tmp_.path() / "repo";
    other_ = tmp_.path() / "other";
    service_ = make_service(repo_);
  }
  CommitRequest request(std::vector<std::string> paths) {
    CommitRequest r;
    r.message = "mine";
    r.paths = std::move(paths);
    return r;
  }
  // Declared first and so destroyed last: `service_` is gone before the temporary directory object
  // is.
  TempDir tmp_;
  fs::path origin_, repo_, other_;
  std::unique_ptr<GitRepoService> service_;
};

// The clone is one commit behind and none ahead, so the pull can fast-forward before the commit is
// made. That gives seed + theirs + mine = 3 commits; committing first would need a merge commit
// and give 4.
TEST_F(CommitSync, PullsFirstThenCommitsAndSyncs) {
  write_file(other_ / "theirs.txt", "t");
  commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  // Fetching moves only the clone's `origin/main`. The local branch stays where it was and now
  // counts as behind.
  git_ok(repo_, {"fetch", "-q"});
  write_file(repo_ / "mine.txt", "m");
  auto outcome = commit_and_sync(*service_, request({"mine.txt"}), git::PullStrategy::Merge, ActionContext{});
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* synced = std::get_if<commit_sync::Synced>(&*outcome);
  ASSERT_NE(synced, nullptr);
  EXPECT_TRUE(synced->pulled_first);
  // Pulled first: the commit sits on top of theirs, no merge commit.
  EXPECT_EQ(git_line(repo_, {"rev-list", "--count", "HEAD"}), "3");
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));

  // The same request again: mine.txt is committed and unchanged by now. That is an outcome of its
  // own, not an error.
  auto nothing = commit_and_sync(*service_, request({"mine.txt"}), git::PullStrategy::Merge, ActionContext{});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<commit_sync::NothingToCommit>(*nothing));
  // A state that is still loading refuses the whole action with an error, in contrast to the
  // outcome value just above.
  service_->state().loading = true;
  EXPECT_TRUE(commit_and_sync(*service_, request({}), git::PullStrategy::Merge, ActionContext{})
                  .error()
                  .is<vcs::vcs_errors::StateNotReady>());
}

// They add a submodule whose server then goes away: the pull that runs
// before the commit cannot bring it in, and the outcome still says so after
// the sync.
TEST(CommitSyncSubmodules, WhatThePullBeforeTheCommitDidToSubmodulesReachesTheOutcome) {
  TempDir tmp;
  const fs::path lib_remote = make_bare_clone(make_repo(tmp / "lib-seed"), tmp / "lib.git");
  const fs::path super_remote = make_bare_clone(make_repo(tmp / "super-seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", super_remote.string(), (tmp / "theirs").string()});
  git_ok(tmp.path(), {"clone", "-q", super_remote.string(), (tmp / "mine").string()});
  const fs::path theirs = tmp / "theirs";
  const fs::path mine = tmp / "mine";
  // Git by default refuses to clone a submodule over the file protocol, so the setting is passed
  // for this one command.
  git_ok(theirs, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib_remote.string(), "lib"});
  commit_all(theirs, "add lib");
  git_ok(theirs, {"push", "-q", "origin", "HEAD:main"});
  // Has to come after the add, which clones from this path. From here on the recorded submodule
  // URL leads nowhere, while the superproject's own origin still answers.
  fs::rename(lib_remote, tmp / "gone.git");
  write_file(mine / "mine.txt", "m");
  git_ok(mine, {"fetch", "-q", "origin"});

  auto service = make_service(mine);
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Changes}));
  CommitRequest r;
  r.message = "mine";
  r.paths = {"mine.txt"};
  auto outcome = commit_and_sync(*service, r, git::PullStrategy::Merge, ActionContext{});
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* synced = std::get_if<commit_sync::Synced>(&*outcome);
  ASSERT_NE(synced, nullptr);
  ASSERT_TRUE(synced->pulled_first) << "incoming commits and nothing outgoing: the pull runs first";
  ASSERT_EQ(synced->pulled_first->report.failed.size(), 1u);
  EXPECT_EQ(synced->pulled_first->report.failed[0].path, "lib");
  // The early pull and the sync carry separate reports. The failure must be in the sync's report
  // too, exactly once, so that a caller who reads only the final result still learns about lib.
  const auto* completed = std::get_if<sync_outcomes::Completed>(&synced->sync);
  ASSERT_NE(completed, nullptr);
  ASSERT_EQ(completed->result.report.failed.size(), 1u) << "the sync itself pulled nothing more";
  EXPECT_EQ(completed->result.report.failed[0].path, "lib");
  EXPECT_EQ(git_line(super_remote, {"rev-parse", "main"}), git_line(mine, {"rev-parse", "HEAD"}));
}

// The first argument is just a label here: no libs/x exists, and the repository pushed is the one
// the service was made for. On success the label comes back exactly as given, backslash included.
TEST_F(CommitSync, PushingANestedRepository) {
  // A branch with nothing ahead of its origin is a success with an empty list, not an error.
  EXPECT_EQ(push_submodule_flow("libs/x", *service_, ActionContext{}), std::vector<std::string>{});  // nothing to push
  write_file(repo_ / "mine.txt", "m");
  commit_all(repo_, "mine");
  auto pushed = push_submodule_flow("libs\\x", *service_, ActionContext{});
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(*pushed, std::vector<std::string>{"libs\\x"});
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
}

// The sync and the push report into one range: the push's percentages
// never fall back below what the sync reported.
TEST_F(CommitSync, ANestedPushReportsProgressThatNeverGoesBackwards) {
  // Each side gets a commit the other lacks, and `repo_` does not fetch. The push can only land
  // after theirs has been brought in, so the run has both a sync and a push to report.
  write_file(other_ / "theirs.txt", std::string(1 << 20, 't'));
  commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  write_file(repo_ / "mine.txt", std::string(1 << 20, 'm'));
  commit_all(repo_, "mine");
  auto channel = std::make_shared<git::ProgressChannel>(4096);
  ActionContext context;
  context.progress = channel;
  auto pushed = push_submodule_flow("libs/x", *service_, context);
  ASSERT_TRUE(pushed) << pushed.error().display();
  std::vector<int> percents;
  for (const auto& update : channel->drain())
    if (update.kind == git::ProgressUpdate::Kind::Percent) percents.push_back(update.percent);
  ASSERT_FALSE(percents.empty());
  // Equal neighbours count as sorted: 40, 40, 70 passes and 70, 40 fails.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
}

// A repository git cannot read is a failure, not a repository with nothing
// to push.
TEST_F(CommitSync, ANestedRepositoryGitCannotReadFailsTheFlow) {
  // The unpushed commit makes an empty result wrong in any case: before the folder goes away there
  // really is something to push.
  write_file(repo_ / "mine.txt", "m");
  commit_all(repo_, "mine");
  // The service was made in SetUp while the folder still existed, so the failure comes from
  // running the flow, not from creating the service.
  fs::remove_all(repo_);
  auto flow = push_submodule_flow("libs/x", *service_, ActionContext{});
  EXPECT_FALSE(flow) << "reported as pushing nothing";
  // The single-repository entry point is held to the same rule as the whole flow.
  auto stacked = push_stacked_repository(*service_, "libs/x", ActionContext{});
  EXPECT_FALSE(stacked) << "reported as nothing to push";
}

// Moves the origin on from `other` at the named before_push calls.
struct OriginMover : RepoServiceHook {
  fs::path other;
  // Call numbers counted from 1: {1} moves the origin before the first push only, {1, 2} before
  // the retry as well.
  std::set<int> move_at;
  int calls = 0;
  // The hook runs after the flow has decided to push and before git does it. A commit pushed to
  // the origin at this moment makes the pending push a non-fast-forward, which the server rejects.
  // The empty return value is success, so the hook itself never stops a push.
  git::GitExpected<void> before_push(const std::filesystem::path&, const PushHookContext&) override {
    if (move_at.contains(++calls)) {
      // Static, so the number goes on across the movers of both cases: the first writes
      // moved1.txt, the second moved2.txt and moved3.txt. A repeated name with the same content
      // would leave nothing to commit.
      static int moves = 0;
      write_file(other / ("moved" + std::to_string(++moves) + ".txt"), "x");
      commit_all(other, "moved");
      // The repository under test may have pushed since this clone last looked, so its commits are
      // merged in first; otherwise this push would be the rejected one. `--no-rebase` tells git
      // how to join diverged branches, which it may otherwise refuse to do.
      git_ok(other, {"pull", "-q", "--no-rebase", "origin", "main"});
      git_ok(other, {"push", "-q", "origin", "main"});
    }
    return {};
  }
};

// The cases run in order on the same repositories. In the first, push 1 is rejected, the flow
// fetches and syncs, and push 2 lands. In the second the origin moves again before push 2, and the
// flow gives up there.
TEST_F(CommitSync, ARejectedNestedPushIsFetchedSyncedAndPushedOnceMore) {
  write_file(repo_ / "mine.txt", "m");
  commit_all(repo_, "mine");
  struct Case {
    const char* name;
    std::set<int> move_at;
    bool pushed;
  };
  const Case cases[] = {{"the retry goes through", {1}, true}, {"a second rejection fails the flow", {1, 2}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mover = std::make_shared<OriginMover>();
    mover->other = other_;
    mover->move_at = c.move_at;
    // A new service for each case, so that only this case's mover is hooked in and its count
    // starts at zero.
    auto service = make_service(repo_);
    service->add_hook(mover);
    auto pushed = push_submodule_flow("libs/x", *service, ActionContext{});
    EXPECT_EQ(mover->calls, 2) << "one further push, no second retry";
    if (c.pushed) {
      ASSERT_TRUE(pushed) << pushed.error().display();
      EXPECT_EQ(*pushed, std::vector<std::string>{"libs/x"});
      EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_NE(pushed.error().display().find("submodule libs/x: push rejected, its server has newer commits"),
                std::string::npos)
          << pushed.error().display();
      const auto* failed = pushed.error().get_if<vcs::vcs_errors::CommandFailed>();
      ASSERT_NE(failed, nullptr);
      // The classification is held through a base type, so the cast also checks that the error was
      // classified by the git side. Only then can its kind be compared.
      const auto* kind = dynamic_cast<const git::GitErrorKind*>(failed->classification.get());
      ASSERT_NE(kind, nullptr);
      EXPECT_TRUE(std::holds_alternative<git::git_error_kinds::SubmodulePushRejected>(kind->value()));
    }
    // The first case leaves nothing to push, so the next one needs a new commit. `calls` is 2 in
    // both cases; the first letter of the case name keeps the files apart, as in again2t.txt.
    write_file(repo_ / ("again" + std::to_string(mover->calls) + c.name[0] + ".txt"), "m");
    commit_all(repo_, "more");
  }
}

// Both sides rewrite README.md from the same base, so the sync before the push cannot merge on its
// own. The error must tell the user which repository to open; the label goes in with a backslash
// and appears in the message with a slash.
TEST_F(CommitSync, ANestedPushWhoseSyncConflictsNamesTheRepository) {
  write_file(other_ / "README.md", "theirs\n");
  commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  write_file(repo_ / "README.md", "mine\n");
  commit_all(repo_, "mine");
  auto pushed = push_submodule_flow("libs\\x", *service_, ActionContext{});
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().is<vcs::vcs_errors::NothingToDo>()) << pushed.error().display();
  EXPECT_EQ(pushed.error().user_message(),
            "libs/x has commits on the server that conflict with yours. Open libs/x, resolve the conflicts and sync "
            "it, then push again.");
  // The origin still ends at their commit: a conflicted sync must not be followed by a push.
  EXPECT_NE(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
}

TEST_F(CommitSync, TheCommitReportsInTheFirstFifthAndTheSyncInTheRest) {
  write_file(other_ / "theirs.txt", "t");
  commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  write_file(repo_ / "local.txt", "l");
  commit_all(repo_, "local");  // outgoing too: no pull first, the sync pulls and pushes
  git_ok(repo_, {"fetch", "-q"});
  write_file(repo_ / "mine.txt", "m");
  auto channel = std::make_shared<git::ProgressChannel>(4096);
  ActionContext context;
  context.progress = channel;
  auto outcome = commit_and_sync(*service_, request({"mine.txt"}), git::PullStrategy::Merge, context);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Here the commit was made and only the sync after it failed. Printing that error first gives
  // the reason before the next check ends the test.
  if (auto* f = std::get_if<commit_sync::CommittedSyncFailed>(&*outcome)) ADD_FAILURE() << f->error.display();
  ASSERT_NE(std::get_if<commit_sync::Synced>(&*outcome), nullptr);
  std::vector<int> percents;
  std::vector<std::string> texts;
  for (const auto& update : channel->drain()) {
    if (update.kind == git::ProgressUpdate::Kind::Percent) percents.push_back(update.percent);
    else texts.push_back(update.text);
  }
  ASSERT_FALSE(percents.empty()) << "the push reports its percentages";
  // 0.2 of the bar is 20 percent, so a sync step that starts from zero must arrive as 20, not 0. A
  // percentage below that would move the bar back into the commit's share.
  for (int p : percents) {
    EXPECT_GE(p, 20) << "the sync's range starts at 0.2";
    EXPECT_LE(p, 100);
  }
  const auto committing = std::find(texts.begin(), texts.end(), "Committing\u2026");
  const auto pushing = std::find(texts.begin(), texts.end(), "Pushing\u2026");
  // Both searches must have found something before the positions are compared. If the push text
  // were missing, `pushing` would be the end iterator and the order check would pass for nothing.
  ASSERT_NE(committing, texts.end());
  ASSERT_NE(pushing, texts.end());
  EXPECT_LT(committing, pushing) << "the commit's step comes first";
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
}

// Whether the pull runs before the commit or inside the sync after it, the
// bar only moves forward: the pull's updating of the files reports near the
// end of its range, and the push after it starts its own share from zero.
TEST(CommitSyncProgress, TheBarNeverFallsBackWhereverThePullRuns) {
  // Git holds back some progress output until a step has run for a while; a delay of zero makes
  // even a short checkout report. The destructor clears the variable also when an ASSERT leaves
  // the test early, so later tests in this process do not inherit it.
  struct NoProgressDelay {
    NoProgressDelay() { ::setenv("GIT_PROGRESS_DELAY", "0", 1); }
    ~NoProgressDelay() { ::unsetenv("GIT_PROGRESS_DELAY"); }
  } no_delay;
  // The first case is behind only; the second is both behind and ahead, so its pull has to wait
  // for the sync.
  const struct {
    const char* name;
    bool outgoing;  // a local commit as well: the pull waits for the sync
    bool pulled_first;
  } cases[] = {
      {"pull before the commit", false, true},
      {"pull inside the sync", true, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, named after it, so the second never sees the first one's
    // repositories.
    const fs::path dir = tmp.path() / c.name;
    const fs::path origin = make_bare_clone(make_repo(dir / "seed"), dir / "origin.git");
    git_ok(dir, {"clone", "-q", origin.string(), (dir / "repo").string()});
    git_ok(dir, {"clone", "-q", origin.string(), (dir / "other").string()});
    const fs::path repo = dir / "repo", other = dir / "other";
    // Enough files to give the checkout a count to report on.
    for (int i = 0; i < 200; ++i) write_file(other / "in" / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    commit_all(other, "theirs");
    git_ok(other, {"push", "-q", "origin", "main"});
    if (c.outgoing) {
      write_file(repo / "local.txt", "l");
      commit_all(repo, "local");
    }
    git_ok(repo, {"fetch", "-q"});
    write_file(repo / "mine.txt", "m");
    auto service = make_service(repo);
    auto channel = std::make_shared<git::ProgressChannel>(4096);
    ActionContext context;
    context.progress = channel;
    CommitRequest request;
    request.message = "mine";
    request.paths = {"mine.txt"};
    auto outcome = commit_and_sync(*service, request, git::PullStrategy::Merge, context);
    ASSERT_TRUE(outcome) << outcome.error().display();
    const auto* synced = std::get_if<commit_sync::Synced>(&*outcome);
    ASSERT_NE(synced, nullptr);
    EXPECT_EQ(synced->pulled_first.has_value(), c.pulled_first);
    std::vector<int> percents;
    bool updated_files = false;
    // The two checks are independent because one update can carry both a percentage and a text.
    for (const auto& update : channel->drain()) {
      if (update.kind == git::ProgressUpdate::Kind::Percent) percents.push_back(update.percent);
      if (update.text == "Updating files") updated_files = true;
    }
    // A merge with a commit of its own writes the files without a report.
    if (c.pulled_first) {
      EXPECT_TRUE(updated_files) << "the pull reports its checkout";
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
    EXPECT_LE(percents.back(), 100);
    EXPECT_EQ(git_line(origin, {"rev-parse", "main"}), git_line(repo, {"rev-parse", "HEAD"}));
  }
}

}  // namespace
}  // namespace tw2::git_service::test
