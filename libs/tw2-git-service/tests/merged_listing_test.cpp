#include <gtest/gtest.h>

#include "tw2/git_service/merged_listing.hpp"

namespace tw2::git_service {
namespace {

using git::TreeNodeKind;

git::TreePathRecord rec(std::string path, NodeStatus status = NodeStatus::Unchanged, std::optional<std::uint64_t> size = {},
                        std::optional<std::uint64_t> mtime = {}) {
  git::TreePathRecord r;
  r.path = path;
  r.name = path.substr(path.rfind('/') + 1);
  r.status = status;
  r.size = size;
  r.mtime = mtime;
  return r;
}

std::vector<std::string> paths_of(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const TreeNode& n : nodes) out.push_back(n.path);
  return out;
}

class MergedListing : public ::testing::Test {
 protected:
  void SetUp() override {
    full_ = arena_tree_build_from_paths({rec("a/one.txt", NodeStatus::Unchanged, 1, 10), rec("a/two.txt", NodeStatus::Unchanged, 2, 20),
                                         rec("a/sub/x.txt", NodeStatus::Unchanged, 4, 40), rec("b/staged.txt"),
                                         rec("top.txt")});
    full_.nodes.push_back(TreeNode{});  // an empty folder "empty" under the root
    TreeNode& empty = full_.nodes.back();
    empty.parent = 0;
    empty.name = empty.path = "empty";
    empty.kind = TreeNodeKind::Directory;
    full_.nodes[0].children.push_back(full_.nodes.size() - 1);
    full_.path_index["empty"] = full_.nodes.size() - 1;
    arena_tree_aggregate_folders(full_);
  }
  ArenaTree full_;
};

TEST_F(MergedListing, AnUnchangedFolderIsTheFullTreesChildren) {
  ChangesState changes;
  const auto listed = list_folder_children_merged(full_, changes, "a");
  EXPECT_EQ(paths_of(listed), (std::vector<std::string>{"a/one.txt", "a/two.txt", "a/sub"}));
  EXPECT_EQ(listed[2].size, 4u);
  EXPECT_TRUE(list_folder_children_merged(full_, changes, "nowhere").empty());
}

TEST_F(MergedListing, ChangesOverlayNewPathsHideStagedOnesAndSumFolders) {
  ChangesState changes;
  changes.tree = arena_tree_build_from_paths({rec("a/two.txt", NodeStatus::Modified, 7, 70), rec("a/new.txt", NodeStatus::Untracked, std::nullopt, 0),
                                              rec("a/sub/x.txt", NodeStatus::Modified), rec("a/sub/y.txt", NodeStatus::Modified),
                                              rec("a/sub/z.txt", NodeStatus::Ignored)});
  arena_tree_aggregate_folders(changes.tree);
  changes.changed_folders = {"", "a", "a/sub"};
  changes.staged_paths = {"a/one.txt", "b/staged.txt"};

  auto listed = list_folder_children_merged(full_, changes, "a");
  // one.txt is staged: hidden; new.txt only in the changes: last.
  EXPECT_EQ(paths_of(listed), (std::vector<std::string>{"a/two.txt", "a/sub", "a/new.txt"}));
  EXPECT_EQ(listed[0].status, NodeStatus::Modified);
  EXPECT_EQ(listed[0].size, 7u);
  const TreeNode& sub = listed[1];
  // x.txt's changes node has no size and y.txt and z.txt none either: the earlier size stays.
  EXPECT_EQ(sub.size, 4u);
  EXPECT_EQ(sub.mtime, 40u);  // the earlier mtime stays when no file has one
  std::map<NodeStatus, std::uint32_t> counts;
  for (const auto& c : sub.child_status_counts) counts[c.status] = c.count;
  EXPECT_EQ(counts, (std::map<NodeStatus, std::uint32_t>{{NodeStatus::Modified, 2}}));

  // At the root: "b" holds only staged files and is absent from the changes tree: hidden; the empty folder stays.
  listed = list_folder_children_merged(full_, changes, "");
  EXPECT_EQ(paths_of(listed), (std::vector<std::string>{"a", "top.txt", "empty"}));
  // a's sum: one.txt 1 (still a file of a), two.txt 7 from the changes; x.txt and the new files have no size.
  EXPECT_EQ(listed[0].size, 8u);
  EXPECT_EQ(listed[0].mtime, 70u);
}

TEST(MergedListingKeep, Rules) {
  ArenaTree full = arena_tree_build_from_paths({rec("d/a"), rec("d/b"), rec("f")});
  ChangesState changes;
  EXPECT_TRUE(keep_in_merged_listing(changes, full, *arena_tree_lookup_path(full, "f")));
  changes.staged_paths = {"f", "d/a"};
  EXPECT_FALSE(keep_in_merged_listing(changes, full, *arena_tree_lookup_path(full, "f")));
  EXPECT_TRUE(keep_in_merged_listing(changes, full, *arena_tree_lookup_path(full, "d")));
  changes.staged_paths.insert("d/b");
  EXPECT_FALSE(keep_in_merged_listing(changes, full, *arena_tree_lookup_path(full, "d")));
  changes.tree = arena_tree_build_from_paths({rec("d/a", NodeStatus::Added)});
  EXPECT_TRUE(keep_in_merged_listing(changes, full, *arena_tree_lookup_path(full, "d")));
}

}  // namespace
}  // namespace tw2::git_service
