/*
 * Submodule nodes and plain file nodes are put into chosen states, and the functions that judge
 * them are asked for their verdicts. The submodule tests build a tree from paths and statuses
 * first and then attach the submodule details to its nodes, since the records carry none. The
 * search tests need no tree: they work on single nodes, with an optional override that takes
 * precedence over the node's own display values.
 */
#include <gtest/gtest.h>

#include "tw2/git_service/node_search.hpp"
#include "tw2/git_service/submodule_checks.hpp"

namespace tw2::git_service {
namespace {

git::SubmoduleInfo row(git::SubmoduleRelation relation = git::SubmoduleRelation::Same) {
  git::SubmoduleInfo info;
  info.relation = relation;
  return info;
}

// The records get no name, and the rows expected below still show "new" for "libs/new".
ArenaTree tree_with(std::vector<std::pair<std::string, NodeStatus>> submodules) {
  std::vector<git::TreePathRecord> records;
  for (auto& [path, status] : submodules) {
    git::TreePathRecord r;
    r.path = path;
    r.kind = git::TreeNodeKind::Submodule;
    r.status = status;
    records.push_back(r);
  }
  return arena_tree_build_from_paths(records);
}

TEST(SubmoduleRevertRows, ActionsAndTargets) {
  ArenaTree tree = tree_with({{"libs/new", NodeStatus::Added}, {"libs/back", NodeStatus::Modified},
                              {"libs/gone", NodeStatus::Deleted}, {"libs/moved", NodeStatus::Modified},
                              {"libs/bare", NodeStatus::Modified}, {"libs/fight", NodeStatus::Conflicted}});
  // The lookup result is dereferenced unchecked, so the path has to be one of those the tree was
  // built with.
  auto set = [&](const char* path, git::SubmoduleInfo info) { arena_tree_lookup_path_mut(tree, path)->submodule = info; };
  auto added = row();
  added.added_or_removed = true;
  set("libs/new", added);
  // The same details with a recorded commit turn the action from "remove" into "restore": there is
  // now something to go back to.
  added.recorded = "r";
  set("libs/back", added);
  set("libs/gone", row());
  auto moved = row(git::SubmoduleRelation::Behind);
  // A full id of 40 characters is shortened to its first seven in the row, hence "aaaaaaa".
  moved.recorded = std::string(40, 'a');
  set("libs/moved", moved);
  // "libs/bare" never got submodule details and still yields a reset, just without a commit. A
  // conflicted submodule and a path outside the tree yield no row.
  const struct {
    const char* path;
    std::optional<SubmoduleRevertRow> expected;
  } cases[] = {
      {"libs/new", SubmoduleRevertRow{"libs/new", "new", "remove", std::nullopt}},
      {"libs/back", SubmoduleRevertRow{"libs/back", "back", "restore", std::nullopt}},
      {"libs/gone", SubmoduleRevertRow{"libs/gone", "gone", "restore", std::nullopt}},
      {"libs/moved", SubmoduleRevertRow{"libs/moved", "moved", "reset", "aaaaaaa"}},
      {"libs/bare", SubmoduleRevertRow{"libs/bare", "bare", "reset", std::nullopt}},
      {"libs/fight", std::nullopt},
      {"nowhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(submodule_revert_row(tree, c.path), c.expected) << c.path;
  // The flag turns false as soon as one path has no row, and it is false for an empty list too,
  // where no path could fail.
  EXPECT_EQ(submodule_revert_rows(tree, {"libs/new", "nowhere"}).second, false);
  EXPECT_EQ(submodule_revert_rows(tree, {"libs/new", "libs/gone"}).second, true);
  EXPECT_EQ(submodule_revert_rows(tree, {}).second, false);

  const TreeNode* bare = arena_tree_lookup_path(tree, "libs/bare");
  const TreeNode* fight = arena_tree_lookup_path(tree, "libs/fight");
  const TreeNode* behind = arena_tree_lookup_path(tree, "libs/moved");
  EXPECT_TRUE(submodule_is_behind(*behind));
  EXPECT_FALSE(submodule_is_behind(*fight));
  // The conflicted and the behind submodule drop out; one without details counts as in step, and
  // so does the deleted one, whose relation is Same.
  EXPECT_EQ(submodules_in_step({bare, fight, behind, arena_tree_lookup_path(tree, "libs/gone")}),
            (std::vector<std::string>{"libs/bare", "libs/gone"}));
}

TEST(SubmoduleChecks, LocalWorkAndNeedsCommit) {
  ArenaTree tree = tree_with({{"s", NodeStatus::Modified}, {"t", NodeStatus::Modified}});
  auto local = row();
  local.initialized = true;
  local.untracked = true;
  // The node receives a copy. Later edits of `local` reach the tree only when it is assigned
  // again, as happens after `new_commits` is set.
  arena_tree_lookup_path_mut(tree, "s")->submodule = local;
  arena_tree_lookup_path_mut(tree, "t")->submodule = row(git::SubmoduleRelation::Ahead);
  const TreeNode& s = *arena_tree_lookup_path(tree, "s");
  const TreeNode& t = *arena_tree_lookup_path(tree, "t");
  EXPECT_TRUE(submodule_has_local_work(s));
  EXPECT_TRUE(submodule_needs_commit({"s"}, s));
  // Untracked files inside a submodule ask for a commit there only if the submodule is selected.
  EXPECT_FALSE(submodule_needs_commit({}, s));
  EXPECT_TRUE(submodule_needs_commit({}, t));  // ahead: selected or not
  local.new_commits = true;
  arena_tree_lookup_path_mut(tree, "s")->submodule = local;
  // Once the submodule has new commits of its own, the leftover untracked file no longer demands
  // one, even when selected.
  EXPECT_FALSE(submodule_needs_commit({"s"}, *arena_tree_lookup_path(tree, "s")));
  EXPECT_TRUE(submodule_has_changes_at(tree, "s"));
  // Being ahead does not count as a change inside the submodule, though its status is Modified.
  EXPECT_FALSE(submodule_has_changes_at(tree, "t"));
  EXPECT_FALSE(submodule_has_changes_at(tree, "nope"));
}

TEST(NodeSearch, LabelsAndMatches) {
  auto node = [](std::string name, std::optional<std::string> display, std::optional<std::string> cls) {
    TreeNode n;
    n.name = std::move(name);
    n.display_name = std::move(display);
    n.object_class = std::move(cls);
    return n;
  };
  // The label joins the display name, the file's extension and the last part of the class in
  // brackets, all in lower case: "/Script/Engine.StaticMesh" becomes "(staticmesh)".
  EXPECT_EQ(node_sort_label(node("Hero.kasset", "Hero", "/Script/Engine.StaticMesh"), nullptr), "hero.kasset (staticmesh)");
  EXPECT_EQ(node_sort_label(node("Door.kasset", "Door", "/Script/MyGame.BP_Door_C"), nullptr), "door.kasset (bp_door_c)");
  EXPECT_EQ(node_sort_label(node("readme", "Readme", "Text"), nullptr), "readme (text)");
  // Without a class there is no bracketed part, and both parts of the double extension stay.
  EXPECT_EQ(node_sort_label(node("a.tar.gz", "A", std::nullopt), nullptr), "a.tar.gz");
  // A class alone is not shown: without a display name the label is just the file name.
  EXPECT_EQ(node_sort_label(node("Plain.TXT", std::nullopt, "x"), nullptr), "plain.txt");
  // The override replaces the name only. Its empty class lets the node's own class through.
  const NodeDisplayOverride fresh{"Villain", std::nullopt};
  EXPECT_EQ(node_sort_label(node("Hero.kasset", "Hero", "/Script/Engine.StaticMesh"), &fresh),
            "villain.kasset (staticmesh)");

  const TreeNode hero = node("Hero.kasset", "Hero", "/Script/Engine.StaticMesh");
  EXPECT_TRUE(node_matches_search(hero, nullptr, ""));
  EXPECT_TRUE(node_matches_search(hero, nullptr, "mesh"));
  // The query runs across the border between display name and extension and ignores case.
  EXPECT_TRUE(node_matches_search(hero, nullptr, "hero.k"));
  EXPECT_FALSE(node_matches_search(hero, nullptr, "door"));
  const NodeDisplayOverride door{"Door", std::nullopt};
  EXPECT_TRUE(node_matches_search(hero, &door, "door"));
}

}  // namespace
}  // namespace tw2::git_service
