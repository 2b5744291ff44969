// The branch commands on a real clone with its own remote.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "tw2/commands/branches/branch_commands.hpp"
#include "nested_fixture.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

class BranchCommands : public VcsCommandTest {
 protected:
  BranchCommands() { branches::install_branch_commands(h.dispatcher(), env); }
  std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b["name"]);
    return out;
  }
};

TEST_F(BranchCommands, TheListComesFromTheStateAndARefreshFillsIt) {
  EXPECT_EQ(h.ok("list_branches", git_args()), json::array());  // before the service's first refresh
  EXPECT_TRUE(h.ok("refresh_branches", git_args()).is_null());
  auto list = h.ok("list_branches", git_args({{"repo", nullptr}}));
  ASSERT_FALSE(list.empty());
  auto main = std::find_if(list.begin(), list.end(), [](const json& b) { return b["name"] == "main"; });
  ASSERT_NE(main, list.end());
  EXPECT_EQ(main->size(), 14u);
  EXPECT_TRUE((*main)["is_current"].get<bool>());
  EXPECT_TRUE((*main)["out_of_sync"].is_null());
  EXPECT_TRUE(main->contains("worktree_path"));
  // A Vossel list that cannot be loaded is the reply, not a silent null.
  EXPECT_EQ(h.error("refresh_branches", {{"projectId", kVosselProject}}), vossel_unavailable_text);
}

TEST_F(BranchCommands, CreateHereNormalisesTheNameAndSwitches) {
  EXPECT_TRUE(h.ok("create_branch_here", git_args({{"name", "  origin/new   feature "}})).is_null());
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "new-feature");
  EXPECT_EQ(h.error("create_branch_here", git_args({{"name", "   "}})), "Branch name cannot be empty.");
  EXPECT_EQ(h.error("create_branch_here", git_args({{"name", "-x"}})), "Branch name cannot start with \"-\".");
  EXPECT_EQ(h.error("create_branch_here", {{"projectId", kVosselProject}, {"name", "b"}}),
            "operation not yet supported on Vossel projects");
}

// A running operation is the refusal even where the back end could not make
// the branch at all: it is named before the Git repository is looked for.
TEST_F(BranchCommands, CreateHereNamesARunningOperationFirst) {
  auto running = h.operations->begin(operations::new_operation_record("sync", "refresh", "Sync", kVosselProject, "Film"));
  ASSERT_TRUE(running) << running.error();
  const auto text = h.error("create_branch_here", {{"projectId", kVosselProject}, {"name", "b"}});
  const auto refused = json::parse(text, nullptr, false);
  ASSERT_TRUE(refused.is_object()) << text;
  EXPECT_NE(refused.value("message", "").find("Another operation is running in this project (Sync)."),
            std::string::npos) << text;
  h.operations->finish((*running)->id);
}

TEST_F(BranchCommands, CreateAndCheckOutThroughTheirOperations) {
  auto created = h.ok("create_branch", git_args({{"name", "topic"}, {"checkout", false}}));
  EXPECT_EQ(created["name"], "topic");
  EXPECT_EQ(created["switched"], false);
  EXPECT_EQ(created["published"], false);
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "main");
  auto switched = h.ok("checkout_branch", git_args({{"name", "topic"}}));
  EXPECT_TRUE(switched.contains("submodules")) << switched.dump();
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "topic");
  EXPECT_NE(h.error("create_branch", git_args({{"name", "x"}})).find("missing required key checkout"), std::string::npos);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

class BranchDeletion : public VcsCommandTest {
 protected:
  BranchDeletion() { branches::install_branch_commands(h.dispatcher(), env); }
  // "topic" with one commit of its own, pushed to origin with upstream.
  void pushed_topic() {
    git_ok(clones.mine, {"checkout", "-q", "-b", "topic"});
    clones.commit(clones.mine, {{"t.txt", "t\n"}}, "topic work");
    git_ok(clones.mine, {"push", "-q", "-u", "origin", "topic"});
    git_ok(clones.mine, {"checkout", "-q", "main"});
  }
  bool on_origin(const std::string& branch) {
    return git_run(clones.origin, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).has_value();
  }
};

TEST_F(BranchDeletion, SidesThenAnUnmergedBranchNeedsForceAndGoesFromOriginToo) {
  pushed_topic();
  // One commit more that is neither on main nor on origin: not merged anywhere.
  git_ok(clones.mine, {"checkout", "-q", "topic"});
  clones.commit(clones.mine, {{"u.txt", "u\n"}}, "unpushed");
  git_ok(clones.mine, {"checkout", "-q", "main"});
  EXPECT_EQ(h.ok("get_branch_delete_sides", git_args({{"name", "topic"}})), json({{"local", true}, {"remote", true}}));
  EXPECT_EQ(h.ok("get_branch_delete_sides", git_args({{"name", "origin/topic"}})),
            json({{"local", false}, {"remote", true}}));
  EXPECT_EQ(h.error("get_branch_delete_sides", git_args({{"name", "Topic"}})), "There is no branch Topic.");
  // A Vossel list that cannot be loaded is its short text, not an error object.
  EXPECT_EQ(h.error("get_branch_delete_sides", {{"projectId", kVosselProject}, {"name", "topic"}}),
            vossel_unavailable_text);

  // The refusal is an error object the front end recognises, not a bare text.
  auto refused = h.call("delete_branch", git_args({{"name", "topic"}, {"force", false}}));
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_object()) << refused.value.dump();
  EXPECT_EQ(refused.value.value("category", std::string()), "branch_not_merged") << refused.value.dump();
  EXPECT_EQ(refused.value["metadata"].value("branch", std::string()), "topic") << refused.value.dump();
  EXPECT_TRUE(on_origin("topic"));
  auto deleted = h.ok("delete_branch", git_args({{"name", "topic"}, {"force", true}}));
  EXPECT_EQ(deleted, json({{"local", true}, {"remoteError", nullptr}}));
  EXPECT_FALSE(on_origin("topic"));
  EXPECT_EQ(git_line(clones.mine, {"branch", "--list", "topic"}), "");
}

TEST_F(BranchDeletion, RenameMovesTheBranchOnOriginAndRefusesBadNames) {
  pushed_topic();
  // Renamed to its own name: the push finds the branch there, and the old
  // name on origin is that same branch, which stays.
  EXPECT_EQ(h.ok("rename_branch", git_args({{"oldName", "topic"}, {"newName", " topic "}, {"pushToRemote", true}})),
            "topic");
  EXPECT_TRUE(on_origin("topic"));
  EXPECT_EQ(h.ok("rename_branch", git_args({{"oldName", "topic"}, {"newName", " better   topic "}, {"pushToRemote", true}})),
            "better-topic");
  EXPECT_TRUE(on_origin("better-topic"));
  EXPECT_FALSE(on_origin("topic"));
  // A branch that tracks another branch of origin: origin's branch of its old
  // name belongs to someone else and stays.
  git_ok(clones.theirs, {"push", "-q", "origin", "HEAD:refs/heads/dev"});
  git_ok(clones.mine, {"branch", "-q", "--track", "dev", "origin/main"});
  EXPECT_EQ(h.ok("rename_branch", git_args({{"oldName", "dev"}, {"newName", "my-dev"}, {"pushToRemote", true}})), "my-dev");
  EXPECT_TRUE(on_origin("my-dev"));
  EXPECT_TRUE(on_origin("dev"));
  EXPECT_EQ(h.error("rename_branch", git_args({{"oldName", "better-topic"}, {"newName", "  "}, {"pushToRemote", false}})),
            "Branch name cannot be empty.");
  EXPECT_EQ(h.error("rename_branch", {{"projectId", kVosselProject}, {"oldName", "a"}, {"newName", "b"}, {"pushToRemote", false}}),
            "Vossel branches cannot be renamed.");
}

// A rename pushed from a nested repository names unpushed submodules as the
// project sees them.
TEST_F(BranchCommands, ARenamePushBlockedByAnUnpushedSubmoduleNamesItProjectRelative) {
  constexpr const char* kNested = "22222222-3333-4444-8555-666666666666";
  auto nested = make_nested_project(clones.tmp.path() / "nested");
  open(kNested, ProjectKind::Git, nested.work);
  write_file(nested.leaf() / "leaf.txt", "local only\n");
  commit_all(nested.leaf(), "leaf change");
  git_ok(nested.mid(), {"add", "deps/leaf"});
  git_ok(nested.mid(), {"commit", "-q", "-m", "record leaf"});
  const std::string old_name = git_line(nested.mid(), {"branch", "--show-current"});
  auto error = h.error("rename_branch", {{"projectId", kNested}, {"repo", "libs/mid"}, {"oldName", old_name},
                                         {"newName", "renamed"}, {"pushToRemote", true}});
  EXPECT_NE(error.find("submodules have unpushed commits: libs/mid/deps/leaf"),
            std::string::npos)
      << error;
  EXPECT_EQ(git_line(nested.mid(), {"branch", "--show-current"}), old_name) << "the rename is undone";
}

// A local branch whose own name starts with "origin/" lives on origin under
// that whole name; the branch that name ends in is someone else's.
TEST_F(BranchDeletion, ALocalOriginSlashBranchLeavesOriginsOtherBranchAlone) {
  const auto make_local = [&](const std::string& name) {
    git_ok(clones.theirs, {"push", "-q", "origin", "HEAD:refs/heads/other"});
    git_ok(clones.mine, {"branch", name, "main"});
    git_ok(clones.mine, {"push", "-q", "-u", "origin", "refs/heads/" + name});
  };
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"delete_branch", {{"name", "origin/other"}, {"force", true}}},
      {"rename_branch", {{"oldName", "origin/other"}, {"newName", "renamed"}, {"pushToRemote", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    make_local("origin/other");
    ASSERT_TRUE(on_origin("origin/other"));
    h.ok(c.command, git_args(c.args));
    EXPECT_FALSE(on_origin("origin/other"));
    EXPECT_TRUE(on_origin("other"));
  }
  EXPECT_TRUE(on_origin("renamed"));
}

// A Vossel side whose branch list cannot be read but whose engine archives.
class ArchivingSide final : public VosselCommandSide {
 public:
  Result<std::optional<tw2::vcs::VcsError>> delete_branch(const Handle&, const std::string& name) override {
    archived.push_back(name);
    if (refusal) return std::unexpected(*refusal);
    return std::optional<tw2::vcs::VcsError>();
  }
  std::vector<std::string> archived;
  std::optional<tw2::vcs::VcsError> refusal;
};

// The archive alone decides a Vossel deletion: an unreadable branch list
// neither refuses it nor changes the reply's form.
TEST_F(BranchDeletion, AVosselDeletionArchivesWithoutReadingTheBranchList) {
  auto side = std::make_shared<ArchivingSide>();
  env->vossel = side;
  const json args = {{"projectId", kVosselProject}, {"name", "feature"}, {"force", false}};
  EXPECT_EQ(h.ok("delete_branch", args), json({{"local", true}, {"remoteError", nullptr}}));
  side->refusal = tw2::vcs::VcsError(tw2::vcs::vcs_errors::CommandFailed{87, "branch not found: feature", nullptr});
  EXPECT_EQ(h.error("delete_branch", args), side->refusal->user_message());
  EXPECT_EQ(side->archived, (std::vector<std::string>{"feature", "feature"}));
}

// A push that fails takes the rename back and is the reply; when the reload
// after taking it back fails, that failure is the reply instead.
TEST_F(BranchDeletion, RenameWhosePushFailsIsTakenBack) {
  pushed_topic();
  const fs::path hook = clones.mine / ".git" / "hooks" / "pre-push";
  fs::create_directories(hook.parent_path());
  const auto refuse_push = [&](const std::string& also) {
    write_file(hook, "#!/bin/sh\n" + also + "echo refused by hook >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
  };
  refuse_push("");
  const auto refused = h.error("rename_branch", git_args({{"oldName", "topic"}, {"newName", "renamed"}, {"pushToRemote", true}}));
  EXPECT_NE(refused.find("refused by hook"), std::string::npos) << refused;
  EXPECT_EQ(git_line(clones.mine, {"branch", "--list", "topic", "--format=%(refname:short)"}), "topic");
  EXPECT_EQ(git_line(clones.mine, {"branch", "--list", "renamed"}), "");
  EXPECT_FALSE(on_origin("renamed"));

  // The hook leaves a configuration git cannot read: the undo and the reload
  // after it fail.
  refuse_push("printf '[broken\\n' >> .git/config\n");
  const auto unreadable =
      h.error("rename_branch", git_args({{"oldName", "topic"}, {"newName", "renamed"}, {"pushToRemote", true}}));
  EXPECT_EQ(unreadable.find("refused by hook"), std::string::npos) << unreadable;
  EXPECT_NE(unreadable.find("bad config"), std::string::npos) << unreadable;
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

class WorktreeRemoval : public VcsCommandTest {
 protected:
  WorktreeRemoval() { branches::install_branch_commands(h.dispatcher(), env); }
};

TEST_F(WorktreeRemoval, CleanGoesDirtyNeedsConsentMainAndUnknownAreRefused) {
  const fs::path wt = clones.tmp.path() / "wt";
  git_ok(clones.mine, {"worktree", "add", "-q", "-b", "side", wt.string()});
  EXPECT_EQ(h.ok("remove_worktree", git_args({{"path", (wt / ".").string()}})), "complete");
  EXPECT_FALSE(fs::exists(wt));

  git_ok(clones.mine, {"worktree", "add", "-q", wt.string(), "side"});
  write_file(wt / "untracked.txt", "work\n");
  // Nobody answers the question: the prompt is declined and the work stays.
  auto refused = h.error("remove_worktree", git_args({{"path", wt.string()}}));
  EXPECT_FALSE(refused.empty());
  EXPECT_TRUE(fs::exists(wt / "untracked.txt"));

  EXPECT_NE(h.error("remove_worktree", git_args({{"path", clones.mine.string()}})).find("main working tree"),
            std::string::npos);
  EXPECT_NE(h.error("remove_worktree", git_args({{"path", clones.tmp.path().string()}})).find("is not a worktree"),
            std::string::npos);
  EXPECT_EQ(h.error("remove_worktree", {{"projectId", kVosselProject}, {"path", "x"}}),
            "Vossel projects don't use worktrees");
}

// With the user's consent the worktree goes, its uncommitted work with it;
// a clean one goes without a question.
TEST_F(WorktreeRemoval, UncommittedWorkGoesOnlyAfterTheUserAgrees) {
  std::atomic<int> asked = 0;  // counted on the broker's forwarding thread
  auto broker = h.context.registry->get(kGitProject)->prompts;
  broker->set_forwarder([&](const commands::PromptRequest& request) {
    ++asked;
    broker->respond(request.id, commands::PromptResponse::Continue);
  });
  const fs::path wt = clones.tmp.path() / "wt";
  git_ok(clones.mine, {"worktree", "add", "-q", "-b", "side", wt.string()});
  EXPECT_EQ(h.ok("remove_worktree", git_args({{"path", wt.string()}})), "complete");
  EXPECT_EQ(asked, 0);

  git_ok(clones.mine, {"worktree", "add", "-q", wt.string(), "side"});
  write_file(wt / "untracked.txt", "work\n");
  write_file(wt / "README.md", "changed\n");
  EXPECT_EQ(h.ok("remove_worktree", git_args({{"path", wt.string()}})), "complete");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(git_line(clones.mine, {"worktree", "list", "--porcelain"}).find(wt.filename().string()), std::string::npos);

  // A locked worktree is refused for its lock, not for uncommitted work: no
  // question about changes, nothing forced, and the removal fails.
  git_ok(clones.mine, {"worktree", "add", "-q", wt.string(), "side"});
  git_ok(clones.mine, {"worktree", "lock", "--reason", "on a stick", wt.string()});
  const auto locked = h.error("remove_worktree", git_args({{"path", wt.string()}}));
  EXPECT_FALSE(locked.empty());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(fs::exists(wt / "README.md"));
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

class BranchMerge : public VcsCommandTest {
 protected:
  BranchMerge() { branches::install_branch_commands(h.dispatcher(), env); }
};

// The preview's conflict count is what the merge then finds, for 0, 1 and 3.
TEST_F(BranchMerge, ThePreviewCountsTheConflictsTheMergeFinds) {
  for (int conflicts : {0, 1, 3}) {
    SCOPED_TRACE(conflicts);
    git_ok(clones.mine, {"checkout", "-q", "main"});
    const std::string base = "base" + std::to_string(conflicts), side = "side" + std::to_string(conflicts);
    git_ok(clones.mine, {"checkout", "-q", "-b", base});
    for (int i = 0; i < 3; ++i) write_file(clones.mine / ("f" + std::to_string(i) + ".txt"), "base\n");
    commit_all(clones.mine, "base");
    git_ok(clones.mine, {"checkout", "-q", "-b", side});
    for (int i = 0; i < 3; ++i) write_file(clones.mine / ("f" + std::to_string(i) + ".txt"), "side\n");
    commit_all(clones.mine, "side");
    git_ok(clones.mine, {"checkout", "-q", base});
    for (int i = 0; i < conflicts; ++i) write_file(clones.mine / ("f" + std::to_string(i) + ".txt"), "ours\n");
    if (conflicts) commit_all(clones.mine, "ours");
    auto preview = h.ok("get_merge_preview", git_args({{"source", side}}));
    EXPECT_EQ(preview["potential_conflicts"], conflicts) << preview.dump();
    EXPECT_EQ(preview["modified"], 3);
    EXPECT_EQ(preview["staged_paths"], json::array());
    auto merged = h.ok("merge_branch", git_args({{"source", side}, {"strategy", "merge"}}));
    EXPECT_EQ(merged["type"], "merged") << merged.dump();
    EXPECT_EQ(merged["hasConflicts"], conflicts > 0);
    const auto unmerged = git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"});
    EXPECT_EQ(static_cast<int>(std::count(unmerged.begin(), unmerged.end(), '.')), conflicts) << unmerged;
    if (conflicts) git_ok(clones.mine, {"merge", "--abort"});
  }
  EXPECT_NE(h.error("get_merge_preview", git_args({{"source", "no-such-branch"}})), "");
  EXPECT_EQ(h.error("merge_branch", git_args({{"source", "x"}, {"strategy", "squash"}})), "unknown merge strategy: squash");
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

class AttachCommands : public VcsCommandTest {
 protected:
  AttachCommands() { branches::install_branch_commands(h.dispatcher(), env); }
  json candidate() { return h.ok("list_attach_candidates", git_args())["branch"]; }
  // The error of a reply that must have failed.
  static json failure(const testing::Reply& r) {
    EXPECT_FALSE(r.ok) << r.value.dump();
    return r.value.is_string() ? json::parse(r.value.get<std::string>(), nullptr, false) : r.value;
  }
};

TEST_F(AttachCommands, LocalAtTheCommitThenRemoteNearestThenKeptAside) {
  // Detached at main's tip: main is the local branch at the commit.
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  EXPECT_EQ(candidate(), "main");
  EXPECT_EQ(h.ok("attach_branch", git_args({{"branch", "main"}})), json({{"branch", "main"}, {"keptAside", nullptr}}));
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "main");

  // Detached at origin/dev only: attach makes the local dev there.
  git_ok(clones.theirs, {"checkout", "-q", "-b", "dev"});
  clones.commit(clones.theirs, {{"d.txt", "d\n"}}, "dev work");
  git_ok(clones.theirs, {"push", "-q", "origin", "dev"});
  git_ok(clones.mine, {"fetch", "-q"});
  git_ok(clones.mine, {"checkout", "-q", "--detach", "origin/dev"});
  EXPECT_EQ(candidate(), "dev");
  EXPECT_EQ(h.ok("attach_branch", git_args({{"branch", "dev"}}))["branch"], "dev");
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "--abbrev-ref", "dev@{upstream}"}), "origin/dev");

  // dev gets a commit of its own; back at origin/dev the commit is kept aside.
  clones.commit(clones.mine, {{"own.txt", "own\n"}}, "own work");
  const auto own = git_line(clones.mine, {"rev-parse", "HEAD"});
  git_ok(clones.mine, {"branch", "dev-unpushed", "main"});
  git_ok(clones.mine, {"checkout", "-q", "--detach", "origin/dev"});
  auto attached = h.ok("attach_branch", git_args({{"branch", "dev"}}));
  EXPECT_EQ(attached, json({{"branch", "dev"}, {"keptAside", "dev-unpushed-2"}}));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "dev-unpushed-2"}), own);

  // A stale menu: the candidate is dev, not main.
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  const auto stale = json::parse(h.error("attach_branch", git_args({{"branch", "main"}})));
  EXPECT_EQ(stale["message"], "The branch to attach is now dev, not main. Open the menu again.");
  EXPECT_EQ(stale["category"], "nothing_to_do");
  EXPECT_TRUE(h.ok("detach_branch", git_args()).is_null());
}

// While the repository's state still comes from its cache, removing a
// worktree, attaching and detaching are refused with the state's message in
// their operations, and git changes nothing.
TEST_F(AttachCommands, WorktreeRemovalAttachAndDetachWaitForTheStateToLoad) {
  const fs::path wt = clones.tmp.path() / "wt";
  git_ok(clones.mine, {"worktree", "add", "-q", "-b", "side", wt.string()});
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  handle->git->state().loading = true;
  const std::pair<const char*, json> calls[] = {
      {"remove_worktree", git_args({{"path", wt.string()}})},
      {"attach_branch", git_args({{"branch", "main"}})},
      {"detach_branch", git_args()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    expect_loading_refusal(command, args);
  }
  EXPECT_EQ(count_events("op:failed"), std::size(calls));
  EXPECT_TRUE(fs::exists(wt));
  EXPECT_NE(git_line(clones.mine, {"worktree", "list", "--porcelain"}).find(wt.filename().string()), std::string::npos);
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "main");
}

// Attaching and detaching drop the branch the state followed, as a switch does.
TEST_F(AttachCommands, AttachAndDetachForgetTheFollowedBranch) {
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  const std::pair<const char*, json> calls[] = {
      {"attach_branch", git_args({{"branch", "main"}})},
      {"detach_branch", git_args()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    handle->git->state().set_followed_branch("topic");
    h.ok(command, args);
    EXPECT_EQ(handle->git->state().followed_branch_or_head(), "HEAD");
  }
}

// A commit of its own on a detached HEAD: no branch fits, nothing is switched.
TEST_F(AttachCommands, ACommitNoBranchHoldsHasNoCandidate) {
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  clones.commit(clones.mine, {{"loose.txt", "loose\n"}}, "loose work");
  const auto head = git_line(clones.mine, {"rev-parse", "HEAD"});
  EXPECT_TRUE(candidate().is_null());
  const auto refused = json::parse(h.error("attach_branch", git_args({{"branch", "main"}})));
  EXPECT_EQ(refused["message"], "No branch fits the commit this repository is on. Create a new branch instead.");
  EXPECT_EQ(refused["category"], "nothing_to_do");
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "");
}

// The rules beyond the plain cases: the previous branch among several at
// the commit, a remote name holding a "/", the nearest remote before the
// default one, and the previous branch behind the commit (skipping deleted
// ones in the reflog, and not when it has an upstream).
TEST_F(AttachCommands, PreviousBranchSlashedRemoteNearestRemoteAndBranchBehind) {
  git_ok(clones.mine, {"checkout", "-q", "-b", "feature"});
  git_ok(clones.mine, {"checkout", "-q", "main"});
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  EXPECT_EQ(candidate(), "main") << "feature is at the commit too and comes first in git's order";

  git_ok(clones.theirs, {"checkout", "-q", "-b", "dev", "main"});
  for (const char* f : {"d1", "d2"}) clones.commit(clones.theirs, {{f, f}}, f);
  git_ok(clones.theirs, {"checkout", "-q", "main"});
  for (const char* f : {"m1", "m2", "m3", "m4", "m5"}) clones.commit(clones.theirs, {{f, f}}, f);
  git_ok(clones.theirs, {"push", "-q", "origin", "dev", "main"});
  git_ok(clones.mine, {"fetch", "-q"});
  git_ok(clones.mine, {"remote", "set-head", "origin", "main"});
  git_ok(clones.mine, {"checkout", "-q", "--detach", "origin/main~5"});
  git_ok(clones.mine, {"branch", "-D", "main", "feature"});
  EXPECT_EQ(candidate(), "dev") << "two commits to origin/dev, five to the default origin/main";

  git_ok(clones.theirs, {"checkout", "-q", "-b", "feature/x"});
  clones.commit(clones.theirs, {{"x.txt", "x\n"}}, "x");
  git_ok(clones.theirs, {"push", "-q", "origin", "feature/x"});
  git_ok(clones.mine, {"fetch", "-q"});
  git_ok(clones.mine, {"checkout", "-q", "--detach", "origin/feature/x"});
  EXPECT_EQ(candidate(), "feature/x");

  git_ok(clones.mine, {"checkout", "-q", "-b", "work"});
  git_ok(clones.mine, {"checkout", "-q", "-b", "gone"});
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  git_ok(clones.mine, {"branch", "-D", "gone"});
  clones.commit(clones.mine, {{"w.txt", "w\n"}}, "ahead of work");
  EXPECT_EQ(candidate(), "work");
  EXPECT_EQ(h.ok("attach_branch", git_args({{"branch", "work"}})), json({{"branch", "work"}, {"keptAside", nullptr}}));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "work"}), git_line(clones.mine, {"rev-parse", "HEAD"}));

  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  clones.commit(clones.mine, {{"w.txt", "w2\n"}}, "ahead again");
  git_ok(clones.mine, {"branch", "--set-upstream-to=origin/dev", "work"});
  EXPECT_TRUE(candidate().is_null()) << "work has an upstream";
}

// Both run as "checkout_branch" operations; only an attach that succeeded
// counts as a branch switch.
TEST_F(AttachCommands, OperationsAndTheSwitchEvent) {
  std::vector<vcs_analytics::VcsAnalyticsEvent> sent;
  env->operations->analytics = [&](const vcs_analytics::VcsAnalyticsEvent& e) { sent.push_back(e); };
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  EXPECT_NE(h.error("attach_branch", git_args({{"branch", "other"}})), "");
  EXPECT_TRUE(sent.empty());
  h.ok("attach_branch", git_args({{"branch", "main"}}));
  EXPECT_EQ(sent, (std::vector<vcs_analytics::VcsAnalyticsEvent>{{"git_branch_switched"}}));
  EXPECT_TRUE(h.ok("detach_branch", git_args()).is_null());
  EXPECT_EQ(sent.size(), 1u);
  std::vector<std::string> started;
  for (const auto& e : h.events())
    if (e.name == "op:started")
      started.push_back(e.payload["kind"].get<std::string>() + " " + e.payload["icon"]["name"].get<std::string>() +
                        " " + e.payload["title"].get<std::string>());
  EXPECT_EQ(started, (std::vector<std::string>{"checkout_branch gitBranch Attach Branch",
                                               "checkout_branch gitBranch Attach Branch",
                                               "checkout_branch noBranch Detach Branch"}));
  EXPECT_EQ(count_events("op:failed"), 1u);
  EXPECT_EQ(count_events("op:finished"), 2u);
}

// A failed reflog, upstream or ancestry query only takes its fact away; a
// failed or unreadable branch check ends the list and the attach.
TEST_F(AttachCommands, FailedQueriesAreIgnoredOrEndTheSearch) {
  const auto bin = clones.tmp.path() / "bin";
  fs::create_directories(bin);
  const auto mode = clones.tmp.path() / "mode";
  write_file(mode, "none");
  write_file(bin / "git", "#!/bin/sh\ncase \"$(cat '" + mode.string() + "'):$*\" in\n"
             "  reflog:*reflog*|upstream:*upstream:short*|ancestry:*merge-base*|verify:*'rev-parse --verify refs/heads/'*|"
             "count:*'rev-list --count refs/heads/'*) echo 'fatal: broken' >&2; exit 128;;\n"
             "  garbled:*'rev-list --count refs/heads/'*) echo 'many'; exit 0;;\n"
             "  moved:*update-ref*) '" + git::test::git_config()->git_path.string() +
             "' update-ref refs/heads/dev origin/dev~2;;\n"
             "esac\nexec '" + git::test::git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  const std::string project = "12121212-2222-4333-8444-555555555555";
  auto p = std::make_shared<OpenProject>();
  p->id = project;
  p->root = clones.mine;
  p->kind = ProjectKind::Git;
  p->name = "Faulty";
  p->git_handles = git::GitRunnerHandles::create(config);
  h.context.registry->insert_if_absent(p);
  auto list = [&](const char* m) {
    write_file(mode, m);
    return h.call("list_attach_candidates", {{"projectId", project}});
  };

  // The previous branch "work" lies behind the commit.
  git_ok(clones.mine, {"checkout", "-q", "-b", "work"});
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  clones.commit(clones.mine, {{"w.txt", "w\n"}}, "ahead of work");
  const std::pair<const char*, json> ignored[] = {{"reflog", nullptr}, {"upstream", "work"}, {"ancestry", nullptr}};
  for (const auto& [m, expected] : ignored) {
    auto r = list(m);
    EXPECT_TRUE(r.ok) << m << ": " << r.value.dump();
    EXPECT_EQ(r.value["branch"], expected) << m;
  }
  EXPECT_EQ(failure(list("verify"))["message"], "fatal: broken");

  // Detached at origin/dev, with a local dev one commit behind it.
  git_ok(clones.theirs, {"checkout", "-q", "-b", "dev"});
  for (const char* f : {"d1", "d2"}) clones.commit(clones.theirs, {{f, f}}, f);
  git_ok(clones.theirs, {"push", "-q", "origin", "dev"});
  git_ok(clones.mine, {"fetch", "-q"});
  git_ok(clones.mine, {"branch", "dev", "origin/dev~1"});
  git_ok(clones.mine, {"checkout", "-q", "--detach", "origin/dev"});
  const std::pair<const char*, const char*> ended[] = {
      {"verify", "fatal: broken"}, {"count", "fatal: broken"}, {"garbled", "rev-list --count gave no number"}};
  for (const auto& [m, message] : ended) {
    SCOPED_TRACE(m);
    EXPECT_EQ(failure(list(m))["message"], message);
    const json args = {{"projectId", project}, {"branch", "dev"}};
    EXPECT_EQ(failure(h.call("attach_branch", args))["message"], message);
  }
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "");
  EXPECT_EQ(list("none").value, json({{"branch", "dev"}}));

  // dev moves between the choice and the switch: the switch does not take it
  // from where it now is.
  const json dev_args = {{"projectId", project}, {"branch", "dev"}};
  const auto moved_to = git_line(clones.mine, {"rev-parse", "origin/dev~2"});
  write_file(mode, "moved");
  const auto seen = git_line(clones.mine, {"rev-parse", "dev"});
  const auto lost = failure(h.call("attach_branch", dev_args))["message"].get<std::string>();
  EXPECT_NE(lost.find("but expected " + seen), std::string::npos) << lost;
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "dev"}), moved_to);
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "");

  // An upstream of its own stays when the branch is attached.
  write_file(mode, "none");
  git_ok(clones.mine, {"branch", "--set-upstream-to=origin/main", "dev"});
  EXPECT_EQ(h.call("attach_branch", dev_args).value, json({{"branch", "dev"}, {"keptAside", nullptr}}));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "dev"}), git_line(clones.mine, {"rev-parse", "origin/dev"}));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "--abbrev-ref", "dev@{upstream}"}), "origin/main");
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

class BranchRefusals : public VcsCommandTest {
 protected:
  BranchRefusals() { branches::install_branch_commands(h.dispatcher(), env); }
};

struct BranchRefusalCase {
  const char* what;
  const char* command;
  json args;
  const char* expected;   // a part of the refusal's text
  bool dirty = false;     // README.md holds uncommitted work
  bool replied = false;   // a reply that names the obstacle, not an error
};

// Every refusal leaves the repository as it was: on main, the other
// worktree on "side", the branches and the user's edit untouched.
TEST_F(BranchRefusals, EveryCommandRefusesAndChangesNothing) {
  git_ok(clones.mine, {"branch", "keep"});
  git_ok(clones.mine, {"checkout", "-q", "-b", "edited"});
  clones.commit(clones.mine, {{"README.md", "edited on its branch\n"}}, "edit");
  git_ok(clones.mine, {"checkout", "-q", "main"});
  const fs::path wt = clones.tmp.path() / "side-wt";
  git_ok(clones.mine, {"worktree", "add", "-q", "-b", "side", wt.string()});
  git_ok(clones.mine, {"remote", "add", "upstream", clones.origin.string()});
  git_ok(clones.mine, {"fetch", "-q", "upstream"});
  const auto committed = read_file(clones.mine / "README.md");
  const auto branches_before = git_line(clones.mine, {"branch", "--format=%(refname:short) %(objectname)"});

  const std::vector<BranchRefusalCase> cases = {
      {"empty name", "create_branch_here", {{"name", "  "}}, "Branch name cannot be empty."},
      {"dash name", "create_branch_here", {{"name", "-x"}}, "Branch name cannot start with \"-\"."},
      {"dash name after origin/", "create_branch_here", {{"name", "origin/-x"}}, "Branch name cannot start with \"-\"."},
      {"invalid name", "create_branch_here", {{"name", "a..b"}},
       "command failed (exit 128): fatal: 'a..b' is not a valid branch name"},
      {"existing name", "create_branch_here", {{"name", "keep"}},
       "command failed (exit 128): fatal: a branch named 'keep' already exists"},
      {"dash name", "create_branch", {{"name", "-x"}, {"checkout", false}}, "Branch name cannot start with \"-\"."},
      {"invalid name", "create_branch", {{"name", "a..b"}, {"checkout", false}}, "'a..b' is not a valid branch name"},
      {"dash name", "checkout_branch", {{"name", "-x"}}, "-x"},
      {"unknown branch", "checkout_branch", {{"name", "no-such"}}, "There is no branch no-such."},
      {"branch of another worktree", "checkout_branch", {{"name", "side"}}, "side"},
      {"uncommitted changes, nobody answers", "checkout_branch", {{"name", "edited"}}, "Operation cancelled", true},
      {"empty new name", "rename_branch", {{"oldName", "keep"}, {"newName", " "}, {"pushToRemote", false}},
       "Branch name cannot be empty."},
      {"dash new name", "rename_branch", {{"oldName", "keep"}, {"newName", "-x"}, {"pushToRemote", false}},
       "Branch name cannot start with \"-\"."},
      {"dash old name", "rename_branch", {{"oldName", "-x"}, {"newName", "y"}, {"pushToRemote", false}},
       "'-x' is not a valid branch name"},
      {"taken new name", "rename_branch", {{"oldName", "keep"}, {"newName", "edited"}, {"pushToRemote", false}},
       "a branch named 'edited' already exists"},
      {"dash name", "get_branch_delete_sides", {{"name", "-x"}}, "There is no branch -x."},
      {"dash name", "delete_branch", {{"name", "-x"}, {"force", true}}, "There is no branch -x."},
      {"remote other than origin", "get_branch_delete_sides", {{"name", "upstream/main"}},
       "upstream/main is on a server other than origin and cannot be deleted here."},
      {"remote other than origin", "delete_branch", {{"name", "upstream/main"}, {"force", true}},
       "upstream/main is on a server other than origin and cannot be deleted here."},
      {"checked-out branch", "delete_branch", {{"name", "main"}, {"force", true}}, "Cannot delete branch 'main'"},
      {"branch of another worktree", "delete_branch", {{"name", "side"}, {"force", true}}, "Cannot delete branch 'side'"},
      {"dash source", "get_merge_preview", {{"source", "-x"}}, "'-x' is not a valid branch name"},
      {"empty source", "get_merge_preview", {{"source", ""}}, "'' is not a valid branch name"},
      {"dash source", "merge_branch", {{"source", "-x"}, {"strategy", "merge"}}, "'-x' is not a valid branch name"},
      {"uncommitted changes in the way", "merge_branch", {{"source", "edited"}, {"strategy", "merge"}},
       R"({"paths":["README.md"],"type":"needsCommitFirst"})", true, true},
      {"dash branch", "attach_branch", {{"branch", "-x"}}, "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.what);
    write_file(clones.mine / "README.md", c.dirty ? "uncommitted\n" : committed);
    const auto text = c.replied ? h.ok(c.command, git_args(c.args)).dump() : h.error(c.command, git_args(c.args));
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "main");
    EXPECT_EQ(git_line(clones.mine, {"branch", "--format=%(refname:short) %(objectname)"}), branches_before);
    EXPECT_EQ(read_file(clones.mine / "README.md"), c.dirty ? "uncommitted\n" : committed);
    EXPECT_FALSE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(git_line(wt, {"branch", "--show-current"}), "side");
  }
  EXPECT_NE(git_line(clones.mine, {"branch", "-r"}).find("upstream/main"), std::string::npos);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// While another operation of the project runs, every command that would
// change the repository refuses before git runs.
TEST_F(BranchRefusals, AnotherRunningOperationRefusesEveryChange) {
  git_ok(clones.mine, {"branch", "keep"});
  const fs::path wt = clones.tmp.path() / "side-wt";
  git_ok(clones.mine, {"worktree", "add", "-q", "-b", "side", wt.string()});
  const auto before = git_line(clones.mine, {"branch", "--format=%(refname:short) %(objectname)"});
  auto running = h.operations->begin(operations::new_operation_record("sync", "refresh", "Sync", kGitProject, "Game"));
  ASSERT_TRUE(running) << running.error();

  const std::vector<std::pair<const char*, json>> cases = {
      {"create_branch_here", {{"name", "new"}}},
      {"create_branch", {{"name", "new"}, {"checkout", true}}},
      {"checkout_branch", {{"name", "keep"}}},
      {"delete_branch", {{"name", "keep"}, {"force", true}}},
      {"rename_branch", {{"oldName", "keep"}, {"newName", "kept"}, {"pushToRemote", false}}},
      {"merge_branch", {{"source", "keep"}, {"strategy", "merge"}}},
      {"remove_worktree", {{"path", wt.string()}}},
      {"detach_branch", json::object()},
      {"attach_branch", {{"branch", "main"}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    const auto text = h.error(command, git_args(args));
    EXPECT_NE(text.find("Another operation is running in this project (Sync)."), std::string::npos) << text;
  }
  EXPECT_EQ(git_line(clones.mine, {"branch", "--format=%(refname:short) %(objectname)"}), before);
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "main");
  EXPECT_TRUE(fs::exists(wt));
  h.operations->finish((*running)->id);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// A Git reload that fails is not the caller's concern: the reply is null.
TEST_F(BranchCommands, AGitRefreshWhoseReloadFailsStillRepliesNull) {
  std::ofstream(clones.mine / ".git" / "config", std::ios::app) << "[broken\n";
  EXPECT_TRUE(h.ok("refresh_branches", git_args()).is_null());
  EXPECT_EQ(count_events("vcs://state/branches"), 0u);
  EXPECT_EQ(h.ok("list_branches", git_args()), json::array());  // the failed reload stored nothing
}

class NestedBranchList : public ::testing::Test {
 protected:
  NestedBranchList() : nested(git::test::make_nested_project(tmp.path())) {
    env = make_vcs_command_env(h.context, h.operations);
    install_vcs_commands(h.dispatcher(), env);
    branches::install_branch_commands(h.dispatcher(), env);
    auto p = std::make_shared<OpenProject>();
    p->id = kGitProject;
    p->root = nested.work;
    p->kind = ProjectKind::Git;
    p->name = "Game";
    p->git_handles = new_handles();
    h.context.registry->insert_if_absent(p);
  }
  ~NestedBranchList() override { h.join(); }

  git::test::TempDir tmp;
  git::test::NestedProject nested;
  testing::CommandHarness h;
  std::shared_ptr<VcsCommandEnv> env;
};

// The root waits for its service's refresh; a nested repository's list is
// loaded on the first ask.
TEST_F(NestedBranchList, ANestedRepositorysListIsLoadedOnDemand) {
  EXPECT_EQ(h.ok("list_branches", {{"projectId", kGitProject}}), json::array());
  const auto list = h.ok("list_branches", {{"projectId", kGitProject}, {"repo", "libs/mid"}});
  ASSERT_FALSE(list.empty()) << list.dump();
  for (const auto& b : list) EXPECT_EQ(b.size(), 14u) << b.dump();
}

}  // namespace
}  // namespace tw2::commands::vcs::test
