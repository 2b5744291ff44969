/*
 * Runs commits, pushes, pulls and checkouts against a real repository whose shell hooks exit with
 * 1, and checks what the user reads and where the refs end up. The fixture prepares something to
 * commit, push and merge; a table then pairs each hook script with the operation that triggers it
 * and the start of the expected message. All rows share one repository, so a row must leave it as
 * it found it: the hook is removed again and the staged change stays. The other test covers a hook
 * that runs too late to refuse anything.
 */
#include "test_support.hpp"
#include "tw2/git/branch_ops.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/pull.hpp"
#include "tw2/git/push.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

// A repository with a bare "origin" it tracks, a local branch "other", a
// remote-only branch "origin/topic" one commit ahead and "a.txt" staged.
class RepositoryHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    git_ok(repo_, {"checkout", "-q", "-b", "topic"});
    write_file(repo_ / "t.txt", "incoming\n");
    commit_all(repo_, "incoming");
    git_ok(repo_, {"checkout", "-q", "-"});
    // The bare clone is taken while topic still exists, so origin keeps that branch after the
    // local one is deleted. Only origin/topic is left here.
    const fs::path bare = make_bare_clone(repo_, tmp_ / "origin.git");
    git_ok(repo_, {"branch", "-q", "-D", "topic"});
    git_ok(repo_, {"remote", "add", "origin", bare.string()});
    git_ok(repo_, {"fetch", "origin"});
    // The name is asked from git, so the setup does not depend on what the first branch is called.
    const std::string branch(trim(git_ok(repo_, {"symbolic-ref", "--short", "HEAD"})));
    // This needs the fetch above: before it there is no origin/ ref to track.
    git_ok(repo_, {"branch", "--set-upstream-to=origin/" + branch});
    git_ok(repo_, {"branch", "other"});
    stage_change("a.txt");
  }
  void stage_change(std::string_view file) {
    write_file(repo_ / file, "change\n");
    git_ok(repo_, {"add", std::string(file)});
  }
  void write_hook(std::string_view name, std::string_view body) {
    const fs::path hook = repo_ / ".git" / "hooks" / name;
    write_file(hook, "#!/bin/sh\n" + std::string(body) + "\n");
    // git skips a hook that is not executable, and the operation would then succeed.
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }
  void remove_hook(std::string_view name) { fs::remove(repo_ / ".git" / "hooks" / name); }
  GitExpected<void> commit() {
    auto r = commit_paths(h_, repo_, "add a", false, {}, vcs::CancellationToken());
    // Dropping the value gives commit, push and pull the same result type, which lets the test
    // pick one of them in a single expression.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  GitExpected<void> push() { return git_push_with_upstream(h_, repo_, PushRequest{}, ProgressRelay{}); }
  // Merges "origin/topic" with the index clean, then stages again what was staged.
  GitExpected<void> pull_topic() {
    git_ok(repo_, {"stash", "-q"});
    PullRequest request;
    request.target = "origin/topic";
    auto r = git_pull(h_, repo_, request, ProgressRelay{});
    // The stash comes back before the result is looked at, so a refused pull does not lose the
    // staged file. --index restores it as staged; without that the next commit row would have
    // nothing to commit.
    git_ok(repo_, {"stash", "pop", "-q", "--index"});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  std::string head_branch() { return std::string(trim(git_ok(repo_, {"symbolic-ref", "--short", "HEAD"}))); }

  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles h_ = new_handles();
};

enum class Run { Commit, Push, Pull };

struct RefusingHook {
  std::string_view name;
  std::string_view body;
  Run run;
  // Compared as a prefix, so the row with two megabytes of output needs only its first few letters
  // here.
  std::string_view shown;  // what the user reads
};

// git says nothing of its own when one of these refuses.
const RefusingHook kRefusingHooks[] = {
    {"pre-commit", "echo 'lint failed: a.txt'; exit 1", Run::Commit,
     "The commit was refused by a hook: lint failed: a.txt"},
    {"pre-commit", "echo 'lint failed: a.txt' >&2; exit 1", Run::Commit,
     "The commit was refused by a hook: lint failed: a.txt"},
    {"commit-msg", "echo 'the message must name a ticket' >&2; exit 1", Run::Commit,
     "The commit was refused by a hook: the message must name a ticket"},
    {"prepare-commit-msg", "echo 'no template' >&2; exit 1", Run::Commit,
     "The commit was refused by a hook: no template"},
    // Megabytes are drained, and their start is what the user reads.
    {"pre-commit", "echo 'lint failed: a.txt'; head -c 2000000 /dev/zero | tr '\\0' x; exit 1", Run::Commit,
     "The commit was refused by a hook: lint failed: a.txt\nxxxx"},
    {"pre-push", "echo 'pushing to main is not allowed' >&2; exit 1", Run::Push,
     "The push was refused by a hook: pushing to main is not allowed"},
    {"pre-push", "echo 'tests failed' >&2; echo >&2; echo '2 of 9 red' >&2; exit 1", Run::Push,
     "The push was refused by a hook: tests failed\n2 of 9 red"},
    {"pre-push", "echo 'pushing to main is not allowed'; exit 1", Run::Push,
     "The push was refused by a hook: pushing to main is not allowed"},
    // The merge commit of a pull is the person's commit: their hooks judge it.
    {"pre-commit", "echo 'lint failed: t.txt' >&2; exit 1", Run::Pull,
     "The commit was refused by a hook: lint failed: t.txt"},
    // A hook that speaks git's own words is shown as git's.
    {"pre-commit", "echo 'error: lint failed: a.txt' >&2; exit 1", Run::Commit, "error: lint failed: a.txt"},
};

TEST_F(RepositoryHooksTest, RefusalIsToldInTheHooksWords) {
  // This commit gives the push rows something to send. It also empties the index, which is why
  // b.txt is staged afterwards for the commit rows.
  git_ok(repo_, {"commit", "--quiet", "-m", "to push"});
  const std::string pushed_before = git_ok(repo_, {"rev-parse", "@{upstream}"});
  stage_change("b.txt");
  const std::string head = git_ok(repo_, {"rev-parse", "HEAD"});
  for (const auto& row : kRefusingHooks) {
    SCOPED_TRACE(std::string(row.name) + ": " + std::string(row.body.substr(0, 40)));
    write_hook(row.name, row.body);
    auto r = row.run == Run::Commit ? commit() : row.run == Run::Push ? push() : pull_topic();
    // A hook left behind would also judge the next row: an old pre-commit would refuse before
    // commit-msg is ever asked.
    remove_hook(row.name);
    ASSERT_FALSE(r);
    const std::string message = r.error().user_message();
    EXPECT_TRUE(message.starts_with(row.shown)) << message;
    // The message has to be cut: one row's hook prints 2000000 bytes.
    EXPECT_LE(message.size(), 4200u);
    EXPECT_NE(r.error().error_class(), "network");
    // A refusal must leave no trace: no new commit or merge on HEAD, and no move of the upstream
    // ref after a push.
    EXPECT_EQ(git_ok(repo_, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_ok(repo_, {"rev-parse", "@{upstream}"}), pushed_before);
  }
}

// The names are views, so the strings behind them have to outlive the table, as `start` does
// below.
struct Switch {
  std::string_view name;
  std::string_view lands_on;
  bool with_progress;
};

TEST_F(RepositoryHooksTest, FailingPostCheckoutLeavesTheSwitchMade) {
  git_ok(repo_, {"commit", "--quiet", "-m", "base"});
  const std::string start = head_branch();
  // The order matters, since each switch starts where the one before landed: other, back to the
  // start, the start again, then a new local topic made from origin/topic.
  const Switch switches[] = {
      {"other", "other", false},
      {start, start, true},
      {start, start, false},  // "Already on"
      {"origin/topic", "topic", false},
  };
  // git runs this hook after the switch is done, yet takes over its exit status, so a failed
  // status alone does not mean the branch stayed the same.
  write_hook("post-checkout", "echo 'post-checkout says no' >&2; exit 1");
  for (const auto& s : switches) {
    SCOPED_TRACE(std::string(s.name));
    ProgressRelay relay;
    auto channel = std::make_shared<ProgressChannel>();
    if (s.with_progress) relay.sender = channel;
    auto r = checkout_branch(h_, repo_, s.name, relay);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    EXPECT_EQ(head_branch(), s.lands_on);
  }
  // A checkout git refused still fails, hook or not.
  EXPECT_FALSE(checkout_branch(h_, repo_, "no-such-branch"));
}

}  // namespace
}  // namespace tw2::git::test
