/*
 * A user's choice of paths is narrowed, completed or translated before it can be acted on, and
 * these tests fix the rules for that. In All mode the listed paths are exclusions, in Paths mode
 * they are the choice itself. The functions consult the tree of changes for status and submodule
 * details, so the submodule tests attach those details to the nodes before asking.
 */
#include <gtest/gtest.h>

#include "tw2/git_service/path_selection.hpp"

namespace tw2::git_service {
namespace {

git::TreePathRecord sel_rec(std::string path, git::TreeNodeKind kind = git::TreeNodeKind::File,
                            NodeStatus status = NodeStatus::Modified) {
  git::TreePathRecord r;
  r.path = path;
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path becomes the
  // name.
  r.name = path.substr(path.rfind('/') + 1);
  r.kind = kind;
  r.status = status;
  return r;
}

TEST(PathSelection, FilteredAllBecomesPaths) {
  const ArenaTree tree = arena_tree_build_from_paths({sel_rec("art/a.psd"), sel_rec("docs/b.psd"), sel_rec("docs/c.txt")});
  PathSelection all{PathSelection::Mode::All, {"art"}, "PSD"};
  // The filter ignores case, so "PSD" finds both .psd files. "art" is excluded, which leaves
  // docs/b.psd, and the result no longer carries a filter.
  EXPECT_EQ(resolve_filtered_selection(all, tree), (PathSelection{PathSelection::Mode::Paths, {"docs/b.psd"}, std::nullopt}));
  // The empty path stands for the root and excludes everything.
  all.paths = {""};
  EXPECT_TRUE(resolve_filtered_selection(all, tree).paths.empty());
  // A leading '/' is part of the entry: "/docs" does not cover "docs/b.psd".
  all.paths = {"/docs"};
  EXPECT_EQ(resolve_filtered_selection(all, tree).paths, (std::vector<std::string>{"art/a.psd", "docs/b.psd"}));
  PathSelection unfiltered{PathSelection::Mode::All, {"x"}, ""};
  // An empty filter counts as none: the selection comes back as it was, still in All mode.
  EXPECT_EQ(resolve_filtered_selection(unfiltered, tree), unfiltered);
}

TEST(PathSelection, GitmodulesTravelWithMovingSubmodules) {
  ArenaTree tree = arena_tree_build_from_paths({sel_rec(".gitmodules"), sel_rec("libs/x", git::TreeNodeKind::Submodule, NodeStatus::Added)});
  git::SubmoduleInfo added;
  added.added_or_removed = true;
  arena_tree_lookup_path_mut(tree, "libs/x")->submodule = added;
  // The file is appended after the chosen paths, and only because it is itself among the changes.
  // With an empty tree, as in the last case, nothing is added.
  EXPECT_EQ(complete_gitmodules_selection(tree, {"libs/x"}), (std::vector<std::string>{"libs/x", ".gitmodules"}));
  EXPECT_EQ(complete_gitmodules_selection(tree, {"README.md"}), (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(complete_gitmodules_selection(arena_tree_build_from_paths({}), {"libs/x"}), (std::vector<std::string>{"libs/x"}));
}

TEST(PathSelection, UnselectedPointerChangesAreDropped) {
  ArenaTree tree = arena_tree_build_from_paths({sel_rec("s/ahead", git::TreeNodeKind::Submodule),
                                                sel_rec("s/behind", git::TreeNodeKind::Submodule),
                                                sel_rec("s/fight", git::TreeNodeKind::Submodule, NodeStatus::Conflicted),
                                                sel_rec("s/new", git::TreeNodeKind::Submodule, NodeStatus::Added),
                                                sel_rec("file.txt")});
  git::SubmoduleInfo ahead, behind;
  ahead.relation = git::SubmoduleRelation::Ahead;
  behind.relation = git::SubmoduleRelation::Behind;
  arena_tree_lookup_path_mut(tree, "s/ahead")->submodule = ahead;
  arena_tree_lookup_path_mut(tree, "s/behind")->submodule = behind;
  const std::vector<std::string> all_paths{"s/ahead", "s/behind", "s/fight", "s/new", "file.txt"};
  const PathSelection all{PathSelection::Mode::All, {}, std::nullopt};
  // Only the ahead submodule is dropped. Behind, conflicted and newly added ones stay, as does the
  // plain file.
  EXPECT_EQ(drop_unselected_submodule_pointers(all, tree, all_paths, true),
            (std::vector<std::string>{"s/behind", "s/fight", "s/new", "file.txt"}));
  EXPECT_EQ(drop_unselected_submodule_pointers(all, tree, all_paths, false), all_paths);
  // Choosing the folder "s" covers "s/ahead", so the pointer counts as selected and is kept.
  const PathSelection chosen{PathSelection::Mode::Paths, {"s"}, std::nullopt};
  EXPECT_EQ(drop_unselected_submodule_pointers(chosen, tree, {"s/ahead"}, true), (std::vector<std::string>{"s/ahead"}));
}

TEST(PathSelection, RelativePathsAndDisplayMetadata) {
  EXPECT_EQ(repo_relative_path(std::string("sub"), "sub/a.txt"), "a.txt");
  // The message names the last part of the root, "sub", not the whole "x/sub".
  EXPECT_EQ(repo_relative_path(std::string("x/sub"), "other/a.txt").error(), "other/a.txt is not inside sub");
  EXPECT_FALSE(repo_relative_path(std::string("sub"), "sub"));
  // The prefix matches, but a path with ".." in it could lead out of the root and is refused.
  EXPECT_FALSE(repo_relative_path(std::string("sub"), "sub/../x"));
  EXPECT_EQ(repo_relative_path(std::nullopt, "a"), "a");
  EXPECT_EQ(repo_relative_path_or_none(std::string("sub"), "nope"), std::nullopt);

  ArenaTree tree = arena_tree_build_from_paths({sel_rec("a.png"), sel_rec("plain.txt"), sel_rec("m", git::TreeNodeKind::Submodule)});
  arena_tree_lookup_path_mut(tree, "a.png")->thumbnail_key = "wc:1_2:a.png";
  const auto meta = path_display_metadata(tree, {"a.png", "plain.txt", "m", "missing"});
  // Two of the four paths have an entry: a plain file without display values and a path outside
  // the tree are left out of the map.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta.at("a.png").thumbnail_key, "wc:1_2:a.png");
  EXPECT_TRUE(meta.at("m").is_submodule);
}

}  // namespace
}  // namespace tw2::git_service
