/*
 * Checks the commands that compare a branch with its upstream, list commits since a given one and
 * submit a Vossel project. The pull state is computed by git once, kept in the service's state and
 * read from there afterwards, so the tests plant a state or race two computations to see which one
 * is kept. The submit tests work on the fixture's Vossel side and read the outcome from the reply
 * and from the recorded operation events.
 */
#include <gtest/gtest.h>

#include <future>

#include "timeline_fixture.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::commands::timeline::test {
namespace {

// Two clones of one bare origin drift apart: `other` pushes in.txt, and `work` fetches it without
// merging, then commits out.txt. That leaves `work` with exactly one commit to pull and one to
// push.
struct PullState : TimelineTest {
  fs::path origin, work, other;
  void SetUp() override {
    auto seed = make_repo(tmp.path() / "seed");
    origin = make_bare_clone(seed, tmp.path() / "origin.git");
    git_ok(tmp.path(), {"clone", "-q", origin.string(), "work"});
    git_ok(tmp.path(), {"clone", "-q", origin.string(), "other"});
    work = tmp.path() / "work";
    other = tmp.path() / "other";
    write_file(other / "in.txt", "r");
    commit_all(other, "incoming");
    git_ok(other, {"push", "-q", "origin", "HEAD"});
    git_ok(work, {"fetch", "-q"});
    write_file(work / "out.txt", "l");
    commit_all(work, "outgoing");
  }
};

TEST_F(PullState, TheStateIsComputedOnceAndPathsArePrefixed) {
  auto service = add_repo(work, "libs/core");
  json state = h.ok("get_pull_state", args({{"repo", "libs/core"}}));
  EXPECT_EQ(state["commits_to_pull"], 1);
  EXPECT_EQ(state["commits_to_push"], 1);
  EXPECT_EQ(state["files_to_pull"], json::array({"libs/core/in.txt"}));
  EXPECT_EQ(state["files_to_push"], json::array({"libs/core/out.txt"}));
  // A stored state is answered as it is.
  git::PullStateInfo stored;
  // Git would count 1 here, so a reply of 42 can only come from the stored state.
  stored.commits_to_pull = 42;
  service->state().pull_state.update_if_changed(stored);
  EXPECT_EQ(h.ok("get_pull_state", args({{"repo", "libs/core"}}))["commits_to_pull"], 42);
}

// The command computes a missing pull state while a refresh that read the
// repository later (after one more local commit) stores first: the older
// answer, held once git listed what the upstream lacks, must not replace it,
// and the command answers with the newer state.
TEST_F(PullState, AnOlderComputationEndingLastLeavesTheNewerState) {
  struct Case {
    std::string command;
    // The snapshot nests the pull state one level deeper, so each command brings its own way to
    // the number.
    json (*pushed)(const json&);
  };
  const Case cases[] = {
      {"get_pull_state", [](const json& r) { return r["commits_to_push"]; }},
      {"get_timeline_snapshot", [](const json& r) { return r["pull_state"]["commits_to_push"]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The wrapper runs the real git first and keeps its exit code in rc, so the held answer
    // already describes the repository before the extra commit.
    HeldGit held(tmp.path() / ("held " + c.command), "--left-right --name-only", "\"$git\" \"$@\"; rc=$?;",
                 "exit $rc;", "");
    add_repo(work);
    auto service = std::make_shared<git_service::GitRepoService>(work, git::GitRunnerHandles::create(held.config));
    // Replaces the service made by add_repo, so that the command runs git through the held
    // configuration.
    repos->projects[kGitProject][""].git = service;

    // Runs on a thread of its own, because the command cannot return until let_go.
    auto older = std::async(std::launch::async, [&] { return h.ok(c.command, args()); });
    // Committing before git has made its list would let the older computation see both commits,
    // and the test would prove nothing.
    ASSERT_TRUE(held.wait_held());
    write_file(work / c.command, "l");
    commit_all(work, "one more");
    ASSERT_TRUE(git_service::reload_state_after_head_change(*service, {git_service::SliceKind::PullState}));
    const auto newer = service->state().pull_state.read();
    ASSERT_TRUE(newer);
    // The outgoing commit from SetUp and the one just added.
    ASSERT_EQ(newer->commits_to_push, 2u);
    held.let_go();

    // Git gave the held computation 1, so a reply of 2 means the command gave up its own result
    // for the stored one.
    EXPECT_EQ(c.pushed(older.get()), 2);
    const auto shown = service->state().pull_state.read();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->commits_to_push, 2u);
    // Drops the extra commit, so the next command again starts with one commit to push.
    git_ok(work, {"reset", "-q", "--hard", "HEAD~1"});
  }
}

TEST_F(PullState, TheSnapshotsPullStateIsPrefixedToo) {
  add_repo(work, "libs/core");
  json snapshot = h.ok("get_timeline_snapshot", args({{"repo", "libs/core"}}));
  EXPECT_EQ(snapshot["pull_state"]["files_to_pull"], json::array({"libs/core/in.txt"}));
  EXPECT_EQ(snapshot["pull_state"]["files_to_push"], json::array({"libs/core/out.txt"}));
}

TEST_F(PullState, CommitsSinceAGivenOne) {
  add_repo(work);
  const std::string head = git_line(work, {"rev-parse", "HEAD"});
  const std::string before = git_line(work, {"rev-parse", "HEAD~1"});
  // The given commit itself is left out: from HEAD~1 only HEAD remains, and from HEAD nothing
  // does.
  EXPECT_EQ(h.ok("get_commits_since", args({{"since", before}})), json::array({head}));
  EXPECT_EQ(h.ok("get_commits_since", args({{"since", head}})), json::array());
  std::string upper = before;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(h.ok("get_commits_since", args({{"since", upper}})).size(), 1u);
  // Checked before the project is looked up.
  const std::string gone = "99999999-2222-4333-8444-555555555555";
  // HEAD~1 is a revision git would resolve, but the command takes hexadecimal ids only.
  for (std::string bad : {"abc12z", "HEAD~1", ""})
    EXPECT_EQ(h.error("get_commits_since", args({{"since", bad}}, gone)), "not a commit id: " + bad);
  // A well-formed id that names no commit is reported, not read as "none".
  EXPECT_NE(h.error("get_commits_since", args({{"since", "abc123"}})), "");
  repos->add_vossel(kVosselProject);
  // The id that was an error for the git project gives an empty list for a Vossel one.
  EXPECT_EQ(h.ok("get_commits_since", args({{"since", "abc123"}}, kVosselProject)), json::array());
}

struct Submit : TimelineTest {
  void SetUp() override { repos->add_vossel(kVosselProject); }
  // Builds a fresh object on each call, so a test can spoil or erase a field without touching
  // another's arguments.
  json submit_args() {
    return {{"projectId", kVosselProject}, {"message", "shots"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}},
            {"ignoreAccept", json::array()}, {"ignoreDecline", json::array()}};
  }
};

TEST_F(Submit, TheFlowsOutcomeIsTheReply) {
  json out = h.ok("vossel_submit", submit_args());
  EXPECT_EQ(out, (json{{"type", "pushed"}, {"commitId", "r1"}}));
  // The commit's and the push's reports of their work done.
  EXPECT_EQ(op_events(), (std::vector<std::string>{"op:started", "op:progress", "op:progress", "op:finished"}));
  // Having nothing to commit is an outcome with a type of its own, not an error, so h.ok still
  // applies.
  vossel->fail = vcs::VcsError(vcs::vcs_errors::NothingToCommit{});
  EXPECT_EQ(h.ok("vossel_submit", submit_args()), (json{{"type", "nothingToCommit"}}));
}

// The answer lists may be left out (none answered); one of the wrong type
// starts nothing.
TEST_F(Submit, AMissingListIsEmptyAndABadOneStartsNothing) {
  json bad = submit_args();
  bad["ignoreDecline"] = "all";
  EXPECT_TRUE(h.error("vossel_submit", bad).starts_with("invalid args `ignoreDecline` for command `vossel_submit`"));
  // No event at all, not even a failed one: the arguments are read before an operation begins.
  EXPECT_TRUE(op_events().empty());
  json a = submit_args();
  a.erase("ignoreAccept");
  a.erase("ignoreDecline");
  EXPECT_EQ(h.ok("vossel_submit", a), (json{{"type", "pushed"}, {"commitId", "r1"}}));
}

TEST_F(Submit, WithoutTheVosselSideTheReplySaysSo) {
  env.vossel = nullptr;
  EXPECT_EQ(h.error("vossel_submit", submit_args()), "the Vossel back end is not part of this build");
}

}  // namespace
}  // namespace tw2::commands::timeline::test
