/*
 * Checks the decisions behind a history list and a list of changed entries. The first tests hand a
 * small commit graph and a selection to decide_history_actions and compare the allowed actions and
 * the reason a checkout is blocked. The others cover finding and appending missing commits,
 * filtering entries by text, picking local changes, resolving a selection for a revert and
 * recognising one kind of error. All inputs are built in memory, and each test stands alone.
 */
#include <gtest/gtest.h>

#include "flow_fixture.hpp"
#include "tw2/projects/flows/history_actions.hpp"

namespace tw2::projects {
namespace {

using Strings = std::vector<std::string>;

// The branch comes last here, unlike in HistoryNode, so that the common nodes can leave it out.
// With both flags false a node counts as pushed and present on both sides.
HistoryNode node(std::string id, std::vector<std::string> parents, bool local = false, bool remote = false,
                 std::optional<std::string> branch = {}) {
  return HistoryNode{std::move(id), std::move(parents), std::move(branch), local, remote};
}

// c3 (HEAD) -> c2 -> c1 unpushed on top of pushed p1; r1 only on the remote.
std::vector<HistoryNode> git_history() {
  return {node("c3", {"c2"}, true), node("c2", {"c1"}, true), node("c1", {"p1"}, true), node("p1", {"p0"}),
          node("r1", {"p1"}, false, true)};
}

TEST(HistoryActions, GitDecisions) {
  // The expected actions are dissolve, undo and checkout, in this order, followed by what blocks
  // the checkout.
  struct Case {
    const char* name;
    Strings selected;
    bool no_branch;
    bool local_commits;
    HistoryActions want;
  };
  using B = CheckoutBlocker;
  // When a detached head and local commits both apply, as for r1 in the second remote case, the
  // missing branch is the reason given. A blocked checkout still has its flag set; the blocker is
  // told separately. One unknown id, or a remote-only commit among several, leaves no action at
  // all.
  const Case cases[] = {
      {"the two newest unpushed dissolve", {"c3", "c2"}, false, true, {true, false, false, B::None}},
      {"head's parent alone undoes", {"c2"}, false, true, {false, true, false, B::None}},
      {"a pushed commit checks out and undoes", {"p1"}, false, true, {false, true, true, B::None}},
      {"detached head blocks checkout", {"p1"}, true, true, {false, true, true, B::NoBranch}},
      {"remote only with local commits", {"r1"}, false, true, {false, false, true, B::LocalCommits}},
      {"remote only detached", {"r1"}, true, true, {false, false, true, B::NoBranch}},
      {"remote only without local commits", {"r1"}, false, false, {false, false, true, B::None}},
      {"two with a remote only", {"r1", "p1"}, false, true, {}},
      {"an unknown id", {"c3", "zz"}, false, true, {}},
      {"nothing selected", {}, false, true, {}},
  };
  for (const auto& c : cases) {
    HistoryActionInput in;
    in.nodes = git_history();
    // Clearing the flag turns c1 to c3 into pushed commits, so nothing local stands in the way of
    // checking out r1.
    if (!c.local_commits)
      for (auto& n : in.nodes) n.is_local_only = false;
    in.head_id = "c3";
    in.selected = c.selected;
    in.no_branch = c.no_branch;
    EXPECT_EQ(decide_history_actions(in), c.want) << c.name;
  }
}

TEST(HistoryActions, VosselDecisions) {
  HistoryActionInput in;
  in.vossel = true;
  in.current_branch = "main";
  in.nodes = {node("v2", {"v1"}, false, false, "main"), node("v1", {}, false, true, "main")};
  in.selected = {"v2"};
  EXPECT_EQ(decide_history_actions(in), (HistoryActions{false, true, true, CheckoutBlocker::None}));
  // Only the current branch changes, and only the checkout goes with it: it is offered while the
  // selected node's branch is the current one.
  in.current_branch = "other";
  EXPECT_EQ(decide_history_actions(in), (HistoryActions{false, true, false, CheckoutBlocker::None}));
  // With two nodes selected not even the undo remains.
  in.selected = {"v2", "v1"};
  EXPECT_EQ(decide_history_actions(in), HistoryActions{});
}

// The commits made here differ only in their id. They are local and share one parent, which the
// check of the compacted node relies on.
git::TimelineCommit commit(std::string id) {
  git::TimelineCommit c;
  c.commit.id = std::move(id);
  c.commit.parents = {"p"};
  c.is_local_only = true;
  return c;
}

TEST(HistoryActions, MissingCommitsAreFoundAndAppendedOnce) {
  std::vector<git::TimelineCommit> held{commit("a"), commit("b")};
  // An empty list of wanted ids has nothing missing, and the order of the ids does not matter.
  EXPECT_FALSE(any_commit_missing(held, {}));
  EXPECT_FALSE(any_commit_missing(held, {"b", "a"}));
  EXPECT_TRUE(any_commit_missing(held, {"a", "c"}));
  // New commits are compared with those held before the call: b is already there and is skipped,
  // while c, given twice, is appended twice.
  append_missing_commits(held, {commit("b"), commit("c"), commit("c")});
  Strings ids;
  for (const auto& c : held) ids.push_back(c.commit.id);
  EXPECT_EQ(ids, (Strings{"a", "b", "c", "c"}));
  auto nodes = compact_history_nodes(held);
  // The four entries a, b, c and c each become a node of their own; compacting does not join equal
  // ids.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0], node("a", {"p"}, true));
}

TEST(ChangedEntries, FilterMatchesNameDisplayNameAndClassInAnyCase) {
  git_service::TreeNode logo, shot, other, accented;
  logo.name = "Logo.png";
  shot.name = "shot";
  // The name alone does not contain "png", so this node can only match through its display name,
  // and in another mix of cases.
  shot.display_name = "Screen PnG";
  other.name = "notes.txt";
  other.object_class = "Document";
  // The first letter lies outside ASCII. Finding it with "écran" needs case folding that knows
  // more than the letters a to z.
  accented.name = "ÉCRAN.txt";
  const std::vector<git_service::TreeNode> nodes{logo, shot, other, accented};
  auto names = [](const std::vector<git_service::TreeNode>& list) {
    Strings out;
    for (const auto& n : list) out.push_back(n.name);
    return out;
  };
  EXPECT_EQ(names(filter_changed_entries(nodes, "PNG")), (Strings{"Logo.png", "shot"}));
  EXPECT_EQ(names(filter_changed_entries(nodes, "docu")), (Strings{"notes.txt"}));
  EXPECT_EQ(names(filter_changed_entries(nodes, "écran")), (Strings{"ÉCRAN.txt"}));
  EXPECT_EQ(filter_changed_entries(nodes, "").size(), 4u);
}

TEST(ChangedEntries, LocalChangesCountWorkingTreeChangesOnly) {
  using K = git::WorkingCopyFileStatus::Kind;
  // Sets the index and working tree states apart from each other. An entry counts as a submodule
  // as soon as it has a submodule state, even a default one.
  auto entry = [](std::string path, K index, K worktree, bool submodule = false) {
    git::WorkingCopyEntry e;
    e.path = std::move(path);
    e.index_status.kind = index;
    e.worktree_status.kind = worktree;
    if (submodule) e.submodule_state = git::SubmoduleState{};
    return e;
  };
  const std::vector<git::WorkingCopyEntry> entries{
      entry("docs\\a.txt", K::Unchanged, K::Modified), entry("b.txt", K::Modified, K::Unchanged),
      entry("c.txt", K::Untracked, K::Untracked),     entry("sub", K::Unchanged, K::Modified, true),
      entry("d.txt", K::Unchanged, K::Ignored),        entry("c.txt", K::Untracked, K::Untracked),
      entry("bad\xFF", K::Unchanged, K::Deleted)};
  // Left out are b.txt, changed only in the index, the submodule and the ignored file. The
  // untracked c.txt is listed twice but returned once. Paths are compared in a cleaned form, with
  // slashes for backslashes and U+FFFD for the invalid byte, but the result keeps the spelling of
  // the entries.
  EXPECT_EQ(local_changes_in_paths(entries, {"docs/a.txt", "b.txt", "c.txt", "sub", "d.txt", "bad\xEF\xBF\xBD"}),
            (Strings{"bad\xFF", "c.txt", "docs\\a.txt"}));
}

TEST(ChangedEntries, RevertResolutionKeepsSubmodulesAndPlainModeDropsPointers) {
  auto c = test::changes_of({{"a.txt"}, {"libs/core", git::TreeNodeKind::Submodule,
                                         git_service::NodeStatus::Modified, test::moved_submodule()}});
  // With false as the last argument the folder "libs" expands to the submodule pointer below it.
  // The unknown gone.txt is passed on and also reported as unmatched.
  auto [revert, unmatched, split] = resolve_flow_selection(c, SelectionPaths{{"libs", "gone.txt"}}, false);
  EXPECT_EQ(revert, (Strings{"libs/core", "gone.txt"}));
  EXPECT_EQ(unmatched, (Strings{"gone.txt"}));
  // With true the pointer is dropped even though it is selected by name, while the unknown path
  // still passes.
  auto [plain, x, y] = resolve_flow_selection(c, SelectionPaths{{"libs/core", "a.txt", "gone.txt"}}, true);
  EXPECT_EQ(plain, (Strings{"a.txt", "gone.txt"}));
}

TEST(ChangedEntries, BranchNotMergedIsRecognisedByCode) {
  EXPECT_TRUE(is_branch_not_merged_error(test::classified_error("branch_not_merged", "not merged")));
  // The same words in an internal error's message do not count; the classified error is recognised
  // by its category.
  EXPECT_FALSE(is_branch_not_merged_error(vcs::VcsError::internal("branch_not_merged")));
  EXPECT_FALSE(is_branch_not_merged_error(vcs::VcsError(vcs::vcs_errors::NothingToCommit{})));
}

}  // namespace
}  // namespace tw2::projects
