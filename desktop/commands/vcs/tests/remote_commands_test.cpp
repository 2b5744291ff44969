/*
 * Runs push, sync, fetch, merge_or_rebase and push_submodule with two clones of one origin:
 * clones.mine is the project under test, and clones.theirs supplies the competing commits. Each
 * test sets up the history, sends a command through h, and then asks git in mine or origin what
 * really happened. A sync answers with a typed record even when its pull or push gets stuck, while
 * refusals come back as error text. Tests that provoke a rejected push install a forwarder on the
 * project's prompt broker beforehand, since the command waits for an answer.
 */
#include "tw2/commands/prompt_forwarding.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// Selects every change. The empty list is spelled json::array() because empty braces would not
// give a JSON array.
json all_changes() { return {{"mode", "all"}, {"excluded", json::array()}}; }

TEST_F(VcsCommandTest, PushPublishesTheLocalCommits) {
  auto id = clones.commit(clones.mine, {{"a.txt", "a\n"}}, "local");
  EXPECT_EQ(h.ok("push", git_args()), json(nullptr));
  EXPECT_EQ(git_line(clones.origin, {"rev-parse", "main"}), id);
  EXPECT_EQ(count_events("op:finished"), 1u);
}

TEST_F(VcsCommandTest, PushWithUpstreamPublishesBranchesThenPullState) {
  // The new branch has no upstream, so "feature@{u}" resolves later only if the push recorded one.
  git_ok(clones.mine, {"checkout", "-b", "feature"});
  clones.commit(clones.mine, {{"f.txt", "f\n"}}, "feature work");
  EXPECT_EQ(h.ok("push", git_args({{"setUpstream", true}})), json(nullptr));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "--abbrev-ref", "feature@{u}"}), "origin/feature");
  auto names = event_names();
  auto branches = std::find(names.begin(), names.end(), "vcs://state/branches");
  ASSERT_NE(branches, names.end());
  // The search starts at the branches event, so a pull_state sent only before it does not count.
  EXPECT_NE(std::find(branches, names.end(), "vcs://state/pull_state"), names.end());
}

// The push's recovery question goes to the window that asked for the push, so
// closing that window can withdraw it.
TEST_F(VcsCommandTest, APushRejectionIsAskedOfTheCallingWindow) {
  // Both sides now have a commit the other lacks, so git rejects the push as no fast-forward.
  clones.incoming({{"t.txt", "t\n"}}, "theirs");
  clones.commit(clones.mine, {{"m.txt", "m\n"}}, "mine");
  auto broker = h.context.registry->get(kGitProject)->prompts;
  // The prompt is passed on first so that it is recorded with its window, then aborted, which
  // makes the push reply with an error.
  broker->set_forwarder([broker, forward = make_prompt_forwarder(h.context, kGitProject)](const PromptRequest& r) {
    forward(r);
    broker->respond(r.id, PromptResponse::Abort);
  });
  EXPECT_FALSE(h.error("push", git_args()).empty());
  std::vector<testing::Event> prompts;
  for (const auto& e : h.events())
    if (e.name == "vcs://prompt") prompts.push_back(e);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].window, "main");
  EXPECT_EQ(prompts[0].payload.value("origin", ""), "main") << prompts[0].payload.dump();
  EXPECT_NE(prompts[0].payload["prompt"].dump().find("Push rejected"), std::string::npos) << prompts[0].payload.dump();
}

// The repair of a continued rejection pulls the way the user's setting says.
TEST_F(VcsCommandTest, AContinuedPushRejectionPullsAsTheUserSettingSays) {
  // The setting is written before the push, because the pull that repairs the rejection depends on
  // it.
  write_file(env->operations->user_settings_dir / "user.ini", "[git]\npull_merge_operation = rebase\n");
  clones.incoming({{"t.txt", "t\n"}}, "theirs");
  clones.commit(clones.mine, {{"m.txt", "m\n"}}, "mine");
  auto broker = h.context.registry->get(kGitProject)->prompts;
  broker->set_forwarder([broker](const PromptRequest& r) { broker->respond(r.id, PromptResponse::Continue); });
  EXPECT_EQ(h.ok("push", git_args()), json(nullptr));
  // A merging pull would leave one merge commit here. Zero merges, with "mine" at the tip of
  // origin's main, shows that the local commit was replayed on top of theirs and then pushed.
  EXPECT_EQ(git_line(clones.mine, {"rev-list", "--merges", "--count", "HEAD"}), "0");
  EXPECT_EQ(git_line(clones.origin, {"log", "-1", "--format=%s", "main"}), "mine");
}

TEST_F(VcsCommandTest, PushRefusals) {
  // The same project gets a different refusal once "repo" is given, so the submodule check comes
  // before the one for the missing Vossel side.
  EXPECT_EQ(h.error("push", {{"projectId", kVosselProject}}), std::string(vossel_unavailable_text));
  EXPECT_EQ(h.error("push", {{"projectId", kVosselProject}, {"repo", "x"}}), "Vossel projects have no submodules.");
  EXPECT_NE(h.error("push", {{"projectId", kGitProject}, {"branch", 5}}).find("branch"), std::string::npos);
}

TEST_F(VcsCommandTest, SyncCommitsPullsAndPushes) {
  auto theirs = clones.incoming({{"t.txt", "t\n"}}, "theirs");
  // The file is left uncommitted, since making the commit is the sync's own job.
  write_file(clones.mine / "m.txt", "m\n");
  auto reply = h.ok("sync", git_args({{"message", "mine"}, {"selection", all_changes()}}));
  EXPECT_EQ(reply["type"], "success") << reply.dump();
  EXPECT_EQ(reply["leftOut"], json::array());
  // "committedId" belongs to syncs that were given "commitFirst"; a plain one leaves it out.
  EXPECT_FALSE(reply.contains("committedId"));
  // The tip is the user's commit itself and theirs is its ancestor, so no merge commit lies on
  // top.
  EXPECT_EQ(git_line(clones.origin, {"log", "-1", "--format=%s", "main"}), "mine");
  // The --is-ancestor check answers through its exit status and prints nothing, hence the empty
  // string.
  EXPECT_EQ(git_ok(clones.origin, {"merge-base", "--is-ancestor", theirs, "main"}), "");
}

TEST_F(VcsCommandTest, SyncWithNothingToCommitStartsNoOperation) {
  // There is no change at gone.txt, so the selection matches nothing and the path comes back in
  // "leftOut".
  auto reply = h.ok("sync", git_args({{"message", "m"}, {"selection", {{"mode", "paths"}, {"paths", {"gone.txt"}}}}}));
  EXPECT_EQ(reply, json({{"type", "nothingToCommit"}, {"leftOut", {"gone.txt"}}}));
  EXPECT_EQ(count_events("op:started"), 0u);
  EXPECT_EQ(h.error("sync", {{"projectId", kVosselProject}, {"message", "m"}, {"selection", all_changes()}}),
            std::string(vossel_unavailable_text))
      << "the selection is matched first, by the Vossel side this build lacks";
}

TEST_F(VcsCommandTest, SyncReportsOverlapThenCommitsFirst) {
  clones.commit(clones.theirs, {{"README.md", "theirs\n"}}, "theirs edits the readme");
  git_ok(clones.theirs, {"push", "origin", "main"});
  git_ok(clones.mine, {"fetch"});
  // README.md is edited on both sides but not selected. The sync commits only other.txt, and then
  // cannot pull without overwriting the uncommitted readme.
  write_file(clones.mine / "README.md", "mine\n");
  write_file(clones.mine / "other.txt", "o\n");
  auto first = h.ok("sync", git_args({{"message", "mine"}, {"selection", {{"mode", "paths"}, {"paths", {"other.txt"}}}}}));
  ASSERT_EQ(first["type"], "pullConflicts") << first.dump();
  EXPECT_EQ(first["conflictingPaths"], json({"README.md"}));
  // The reply holds a shortened id, so git's short id is cut to the same length before the two are
  // compared.
  EXPECT_EQ(first["commitId"], git_line(clones.mine, {"rev-parse", "--short", "HEAD"}).substr(0, first["commitId"].get<std::string>().size()));
  EXPECT_EQ(first["leftOut"], json::array());

  // The retry selects nothing new; "commitFirst" is the message under which the overlapping readme
  // is committed. With nothing uncommitted in the way the pull goes ahead, and the two readme
  // versions now meet as a merge conflict.
  auto second = h.ok("sync", git_args({{"message", "m"}, {"selection", {{"mode", "paths"}, {"paths", json::array()}}},
                                       {"commitFirst", "keep my readme"}}));
  EXPECT_EQ(second["type"], "mergeConflicts") << second.dump();
  ASSERT_TRUE(second.contains("committedId")) << second.dump();
  EXPECT_EQ(git_line(clones.mine, {"log", "-1", "--format=%s", second["committedId"].get<std::string>()}), "keep my readme");
}

TEST_F(VcsCommandTest, FetchUpdatesRemoteRefsAndTheFetchRecord) {
  auto theirs = clones.commit(clones.theirs, {{"t.txt", "t\n"}}, "theirs");
  git_ok(clones.theirs, {"push", "origin", "main"});
  {
    // Plants an old failure that a successful fetch has to clear. The block ends before the fetch,
    // so the lock is not held while the command works on the same record.
    std::lock_guard lock(env->fetch_status->mutex);
    env->fetch_status->projects[kGitProject][""].error = "offline";
  }
  EXPECT_EQ(h.ok("fetch", git_args()), json(nullptr));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "origin/main"}), theirs);
  EXPECT_FALSE(operations::fetch_error_recorded(*env->fetch_status, kGitProject, ""));
  EXPECT_EQ(fetch_status_text(*env, kGitProject, ""), std::nullopt);
  EXPECT_GE(count_events("vcs://state/pull_state"), 1u);
  EXPECT_EQ(h.error("fetch", {{"projectId", kVosselProject}}), std::string(kGitOnlyText));
}

TEST_F(VcsCommandTest, MergeOrRebasePullsIncomingCommits) {
  auto theirs = clones.incoming({{"t.txt", "t\n"}}, "theirs");
  auto reply = h.ok("merge_or_rebase", git_args());
  EXPECT_EQ(reply["type"], "success") << reply.dump();
  // The local branch has no commits of its own, so the pull ends exactly on their commit; a merge
  // commit would have another id.
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), theirs);
}

TEST_F(VcsCommandTest, PushSubmoduleChecksThePathFirst) {
  // Two kinds of answer are mixed here. Paths that are empty, absolute, start with a "." part or
  // contain ".." are refused for their form. The others pass that check, with inner "." and empty
  // parts dropped, and fail because nothing is downloaded there: "libs//engine/" is named
  // "engine".
  const std::pair<std::string, std::string> cases[] = {
      {"", "Only a submodule inside the project can be pushed."},
      {"/abs", "Only a submodule inside the project can be pushed."},
      {"../up", "Only a submodule inside the project can be pushed."},
      {"./x", "Only a submodule inside the project can be pushed."},
      {".", "Only a submodule inside the project can be pushed."},
      {"a/../b", "Only a submodule inside the project can be pushed."},
      {"libs/engine", "engine is not downloaded, so it cannot be pushed."},
      // A dot-led name is a plain name; empty and inner "." parts are none.
      {".modules/x", "x is not downloaded, so it cannot be pushed."},
      {"libs//engine/", "engine is not downloaded, so it cannot be pushed."},
      {"libs/./engine", "engine is not downloaded, so it cannot be pushed."},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(h.error("push_submodule", git_args({{"path", path}})), text) << path;
  EXPECT_EQ(h.error("push_submodule", {{"projectId", kVosselProject}, {"path", "a"}}), std::string(kGitOnlyText));
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// The reply is a success carrying the error, not a plain error, so the caller still learns that a
// commit was made and which one.
TEST_F(VcsCommandTest, ASyncWhosePushFailsAfterTheCommitRepliesWithTheCommit) {
  // The remote refuses every push: the commit is made, the sync fails.
  write_file(clones.origin / "hooks" / "pre-receive", "#!/bin/sh\necho refused >&2\nexit 1\n");
  fs::permissions(clones.origin / "hooks" / "pre-receive", fs::perms::owner_all);
  write_file(clones.mine / "m.txt", "m\n");
  auto reply = h.ok("sync", git_args({{"message", "mine"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}}));
  ASSERT_EQ(reply["type"], "committedSyncFailed") << reply.dump();
  EXPECT_EQ(git_line(clones.mine, {"log", "-1", "--format=%s"}), "mine");
  EXPECT_TRUE(git_line(clones.mine, {"rev-parse", "HEAD"}).starts_with(reply["commitId"].get<std::string>()));
  EXPECT_FALSE(reply["syncError"].get<std::string>().empty());
  // The envelope is a string holding JSON, so it needs a parse of its own; text that is no JSON
  // throws and fails the test.
  EXPECT_TRUE(json::parse(reply["syncErrorEnvelope"].get<std::string>()).contains("category"));
  EXPECT_EQ(reply["leftOut"], json::array());
}

}  // namespace
}  // namespace tw2::commands::vcs::test
