/*
 * Runs push_submodule, stash_save, fetch and get_commit_offset on a project with a repository at
 * libs/mid, which has a submodule of its own at deps/leaf. A test first shapes the repositories
 * with plain git calls, then sends the command through h and compares the reply with the
 * repositories and the recorded events. Refusals are checked together with a count of zero
 * "op:started" events, so a check that ran only after the operation began would fail. One test
 * swaps the project's prompt forwarder to answer a question itself.
 */
#include "nested_fixture.hpp"
#include "tw2/commands/prompt_forwarding.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace push_submodule_cases {

// The nested project is opened under its own id. Tests that pass git_args instead reach the plain
// clone in clones.mine.
constexpr const char* kProject = "33333333-4444-4555-8666-777777777777";

class PushSubmoduleTest : public VcsCommandTest {
 protected:
  // The base class is built first, so clones.tmp already exists when the nested repositories are
  // made under it, and the project is opened only once nested.work is there.
  PushSubmoduleTest() : nested(make_nested_project(clones.tmp.path() / "nested")) {
    open(kProject, ProjectKind::Git, nested.work);
  }
  json push(const std::string& path) { return {{"projectId", kProject}, {"path", path}}; }
  // Returns the whole payload of the first "op:started" event as JSON text, not the bare title.
  // Callers therefore search for the title with its quotes, as in "\"Sync mid\"", so that a longer
  // title does not match. With no such event the text is empty and the search fails.
  std::string started_title() {
    for (const auto& e : h.events())
      if (e.name == "op:started") return e.payload.dump();
    return {};
  }
  NestedProject nested;
};

TEST_F(PushSubmoduleTest, TheSubmoduleIsCheckedBeforeAnyOperation) {
  // A detached HEAD leaves no branch to push. The error names the last folder, "mid", not the path
  // "libs/mid"; going back to main afterwards removes this cause before the next refusal is tried.
  git_ok(nested.mid(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(h.error("push_submodule", push("libs/mid")), "mid is not on a branch. Check out a branch in mid first.");
  git_ok(nested.mid(), {"checkout", "-q", "main"});

  // The leaf commit exists only locally, yet mid now records it. Pushing mid alone would publish a
  // pointer to a commit that leaf's remote does not have.
  write_file(nested.leaf() / "leaf.txt", "local only\n");
  commit_all(nested.leaf(), "leaf change");
  git_ok(nested.mid(), {"add", "deps/leaf"});
  git_ok(nested.mid(), {"commit", "-q", "-m", "record leaf"});
  // With exceptions turned off, plain error text parses to a discarded value, which the is_object
  // check then reports as a failure.
  const auto refused = json::parse(h.error("push_submodule", push("libs/mid")), nullptr, false);
  ASSERT_TRUE(refused.is_object());
  // The "submodules" member is itself a string of JSON, so it is searched as text. The path counts
  // from the project root: libs/mid/deps/leaf, not deps/leaf.
  EXPECT_NE(refused["metadata"]["submodules"].get<std::string>().find("\"path\":\"libs/mid/deps/leaf\""),
            std::string::npos)
      << refused.dump();
  EXPECT_EQ(h.error("push_submodule", {{"projectId", kClosedProject}, {"path", "libs/mid"}}),
            std::string("project ") + kClosedProject + " is not open");
  EXPECT_EQ(count_events("op:started"), 0u);
}

// A submodule whose ".git" leads nowhere cannot be asked for its branch: the
// reply is git's failure, not the detached-HEAD advice.
TEST_F(PushSubmoduleTest, ABrokenSubmoduleLinkIsGitsFailure) {
  // The ".git" file is what sets this case apart: without it the same path is answered with
  // "engine is not downloaded, so it cannot be pushed."
  fs::create_directories(clones.mine / "libs" / "engine");
  write_file(clones.mine / "libs" / "engine" / ".git", "gitdir: ../nowhere\n");
  const std::string text = h.error("push_submodule", git_args({{"path", "libs/engine"}}));
  EXPECT_EQ(text.find("is not on a branch"), std::string::npos) << text;
  const auto refused = json::parse(text, nullptr, false);
  ASSERT_TRUE(refused.is_object()) << text;
  EXPECT_NE(refused.value("message", "").find("not a git repository"), std::string::npos) << text;
  EXPECT_EQ(count_events("op:started"), 0u);
}

// The server rejects the push, and the fetch that follows is refused for the
// sign-in: that question goes to the window that asked for the push.
TEST_F(PushSubmoduleTest, ARefusedFetchAfterARejectionIsAskedOfTheCallingWindow) {
  const fs::path refused = nested.root / "refused";
  // Stands in for git's upload-pack, which serves fetches and not pushes. It passes the call on
  // until the marker file exists, and from then on fails like a refused sign-in.
  write_file(nested.root / "upload-pack", "#!/bin/sh\nif [ -e '" + refused.string() +
                                              "' ]; then echo 'fatal: Authentication failed' >&2; exit 1; fi\n"
                                              "exec git-upload-pack \"$@\"\n");
  fs::permissions(nested.root / "upload-pack", fs::perms::owner_all);
  git_ok(nested.mid(), {"config", "remote.origin.uploadpack", (nested.root / "upload-pack").string()});
  // The hook runs during the push and creates the marker, so a fetch before the push still works
  // and the one after it fails. The echoed words make the refusal read like a rejected push.
  write_file(nested.mid_bare / "hooks" / "pre-receive",
             "#!/bin/sh\ntouch '" + refused.string() + "'\necho 'non-fast-forward' >&2\nexit 1\n");
  fs::permissions(nested.mid_bare / "hooks" / "pre-receive", fs::perms::owner_all);
  write_file(nested.mid() / "mid.txt", "refused\n");
  commit_all(nested.mid(), "mid change");
  auto broker = h.context.registry->get(kProject)->prompts;
  // Forwarding comes first, so the prompt is recorded as an event; the Abort that follows answers
  // it, as no window is there to do so.
  broker->set_forwarder([broker, forward = make_prompt_forwarder(h.context, kProject)](const PromptRequest& r) {
    forward(r);
    broker->respond(r.id, PromptResponse::Abort);
  });
  EXPECT_FALSE(h.error("push_submodule", push("libs/mid")).empty());
  std::vector<testing::Event> prompts;
  for (const auto& e : h.events())
    if (e.name == "vcs://prompt") prompts.push_back(e);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].window, "main");
  EXPECT_EQ(prompts[0].payload.value("origin", ""), "main") << prompts[0].payload.dump();
}

TEST_F(PushSubmoduleTest, ASubmoduleWithLocalCommitsIsPushedInAnOperationNamedAfterIt) {
  write_file(nested.mid() / "mid.txt", "pushed alone\n");
  const std::string id = commit_all(nested.mid(), "mid change");
  EXPECT_EQ(h.ok("push_submodule", push("libs/mid")), json(nullptr));
  EXPECT_EQ(git_line(nested.mid_bare, {"rev-parse", "main"}), id);
  EXPECT_NE(started_title().find("\"Sync mid\""), std::string::npos) << started_title();
  EXPECT_EQ(count_events("op:finished"), 1u);
}

}  // namespace push_submodule_cases
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace push_submodule_cases {

// Submodule pointers cannot go into a stash: a save that would only cover
// them answers "only_submodules" without an operation.
TEST_F(PushSubmoduleTest, AStashOfSubmodulePointersOnlyStartsNoOperation) {
  // The commit leaves mid itself clean, so the project's one change is the pointer to libs/mid.
  write_file(nested.mid() / "mid.txt", "moved\n");
  commit_all(nested.mid(), "mid moves");
  const json only = {{"type", "nothing"}, {"reason", "only_submodules"}, {"untrackedLeft", false}};
  EXPECT_EQ(h.ok("stash_save", {{"projectId", kProject}}), only);
  EXPECT_EQ(h.ok("stash_save", {{"projectId", kProject}, {"selection", {{"mode", "paths"}, {"paths", {"libs/mid"}}}}}),
            only);
  EXPECT_EQ(count_events("op:started"), 0u);
  // In the nested repository itself the stash is titled after its folder.
  write_file(nested.mid() / "mid.txt", "stash me\n");
  // Now mid has an uncommitted edit of a tracked file, which a stash can hold.
  auto saved = h.ok("stash_save", {{"projectId", kProject}, {"repo", "libs/mid"}, {"message", "m"}});
  EXPECT_EQ(saved["type"], "saved") << saved.dump();
  EXPECT_NE(started_title().find("\"mid: Stash Changes\""), std::string::npos) << started_title();
  auto files = h.ok("get_stash_files", {{"projectId", kProject}, {"repo", "libs/mid"}, {"index", 0}});
  ASSERT_EQ(files.size(), 1u) << files.dump();
  // The path is given from the project root, although mid's own stash knows the file as mid.txt.
  EXPECT_EQ(files[0]["path"], "libs/mid/mid.txt");
}

}  // namespace push_submodule_cases
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace push_submodule_cases {

// Commands given a nested repository work in it: the stash maps the
// selection into it first, fetch keeps that repository's record, the offset
// counts its own commits.
TEST_F(PushSubmoduleTest, CommandsOfANestedRepositoryStayInside) {
  // One path outside libs/mid is enough to refuse the whole selection, even though the first path
  // lies inside.
  const json listed = {{"mode", "paths"}, {"paths", {"libs/mid/mid.txt", "art/a.txt"}}};
  EXPECT_EQ(h.error("stash_save", {{"projectId", kProject}, {"repo", "libs/mid"}, {"selection", listed}}),
            "art/a.txt is not inside mid");
  EXPECT_EQ(count_events("op:started"), 0u);

  EXPECT_EQ(h.ok("fetch", {{"projectId", kProject}, {"repo", "libs/mid"}}), json(nullptr));
  EXPECT_NE(started_title().find("\"mid: Fetch\""), std::string::npos) << started_title();
  {
    // The empty key stands for the project's own repository, so its absence shows that the fetch
    // did not touch that record.
    std::lock_guard lock(env->fetch_status->mutex);
    const auto& repos = env->fetch_status->projects[kProject];
    EXPECT_TRUE(repos.contains("libs/mid"));
    EXPECT_FALSE(repos.contains(""));
  }

  // Taken before the new commit, so HEAD ends up exactly one commit past base and the expected
  // offset is 1.
  const std::string base = git_line(nested.mid(), {"rev-parse", "HEAD"});
  write_file(nested.mid() / "mid.txt", "one\n");
  commit_all(nested.mid(), "one");
  EXPECT_EQ(h.ok("get_commit_offset", {{"projectId", kProject}, {"repo", "libs/mid"}, {"commitSha", base},
                                       {"branchRef", "HEAD"}}),
            1);
}

}  // namespace push_submodule_cases
}  // namespace tw2::commands::vcs::test
