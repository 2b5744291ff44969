// The branch commands on a real clone with its own remote.
#include <gtest/gtest.h>

#include "tw2/commands/branches/branch_commands.hpp"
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
}

TEST_F(BranchCommands, CreateHereNormalisesTheNameAndSwitches) {
  EXPECT_TRUE(h.ok("create_branch_here", git_args({{"name", "  origin/new   feature "}})).is_null());
  EXPECT_EQ(git_line(clones.mine, {"branch", "--show-current"}), "new-feature");
  EXPECT_EQ(h.error("create_branch_here", git_args({{"name", "   "}})), "Branch name cannot be empty.");
  EXPECT_EQ(h.error("create_branch_here", git_args({{"name", "-x"}})), "Branch name cannot start with \"-\".");
  EXPECT_EQ(h.error("create_branch_here", {{"projectId", kVosselProject}, {"name", "b"}}),
            "operation not yet supported on Vossel projects");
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

  auto refused = h.error("delete_branch", git_args({{"name", "topic"}, {"force", false}}));
  EXPECT_NE(refused.find("not fully merged"), std::string::npos) << refused;
  EXPECT_TRUE(on_origin("topic"));
  auto deleted = h.ok("delete_branch", git_args({{"name", "topic"}, {"force", true}}));
  EXPECT_EQ(deleted, json({{"local", true}, {"remoteError", nullptr}}));
  EXPECT_FALSE(on_origin("topic"));
  EXPECT_EQ(git_line(clones.mine, {"branch", "--list", "topic"}), "");
}

TEST_F(BranchDeletion, RenameMovesTheBranchOnOriginAndRefusesBadNames) {
  pushed_topic();
  EXPECT_EQ(h.ok("rename_branch", git_args({{"oldName", "topic"}, {"newName", " better   topic "}, {"pushToRemote", true}})),
            "better-topic");
  EXPECT_TRUE(on_origin("better-topic"));
  EXPECT_FALSE(on_origin("topic"));
  EXPECT_EQ(h.error("rename_branch", git_args({{"oldName", "better-topic"}, {"newName", "  "}, {"pushToRemote", false}})),
            "Branch name cannot be empty.");
  EXPECT_EQ(h.error("rename_branch", {{"projectId", kVosselProject}, {"oldName", "a"}, {"newName", "b"}, {"pushToRemote", false}}),
            "Vossel branches cannot be renamed.");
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
  EXPECT_EQ(json::parse(h.error("attach_branch", git_args({{"branch", "main"}})))["message"],
            "The branch to attach is now dev, not main. Open the menu again.");
  EXPECT_TRUE(h.ok("detach_branch", git_args()).is_null());
}

}  // namespace
}  // namespace tw2::commands::vcs::test
