/*
 * Checks the small helpers of the git service: reading the marks of an unfinished git operation,
 * building texts and temporary names, and matching paths to tree nodes and repositories. Only the
 * first test touches the disk, and its steps build on each other because they add and remove files
 * in one .git folder. The others pass in literal values. Path matching goes by whole named parts
 * rather than by raw text, and the last test pins down its edge cases.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/utility.hpp"

namespace tw2::git_service::test {
namespace {

TEST(ServiceUtility, OperationMarkersAndRebaseHeads) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  EXPECT_FALSE(git_operation_markers_present(repo));
  // A plain file named rebase-merge does not count as a marker. It is removed again because
  // orig-head is later written into a folder of that name.
  write_file(repo / ".git" / "rebase-merge", "not a folder");
  EXPECT_FALSE(git_operation_markers_present(repo));
  fs::remove(repo / ".git" / "rebase-merge");
  write_file(repo / ".git" / "CHERRY_PICK_HEAD", "abc\n");
  EXPECT_TRUE(git_operation_markers_present(repo));
  // Removed so that the last check of this test can be true only through the rebase folders.
  fs::remove(repo / ".git" / "CHERRY_PICK_HEAD");

  EXPECT_EQ(read_rebase_orig_head(repo), std::nullopt);
  // A blank orig-head in rebase-merge counts as missing, so the lookup goes on to rebase-apply,
  // where "  def \n" is trimmed to "def".
  write_file(repo / ".git" / "rebase-merge" / "orig-head", "\n");
  write_file(repo / ".git" / "rebase-apply" / "orig-head", "  def \n");
  EXPECT_EQ(read_rebase_orig_head(repo), "def");
  // Bytes that are not valid UTF-8 are passed over like a blank file. The space after \xfe also
  // ends the hex escape, which would otherwise take in the "a".
  write_file(repo / ".git" / "rebase-merge" / "orig-head", "\xff\xfe abc\n");
  EXPECT_EQ(read_rebase_orig_head(repo), "def");
  EXPECT_TRUE(git_operation_markers_present(repo));
}

TEST(ServiceUtility, TextsAndNames) {
  EXPECT_EQ(join_names_with_and({}), "");
  EXPECT_EQ(join_names_with_and({"x"}), "x");
  EXPECT_EQ(join_names_with_and({"x", "y"}), "x and y");
  EXPECT_EQ(join_names_with_and({"x", "y", "z"}), "x, y and z");

  // Two calls for the same target must give different names, both in the target's own folder.
  const fs::path a = restore_temp_path("/p/dir/file.psd"), b = restore_temp_path("/p/dir/file.psd");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), fs::path("/p/dir"));
  EXPECT_TRUE(a.filename().native().starts_with(".tw2-restore-"));
  EXPECT_EQ(a.filename().native().size(), std::string(".tw2-restore-").size() + 36 + 4);

  // Error 13 is "permission denied" and is worded as a locked file. Error 2, "no such file", gets
  // the general text with the file's name.
  EXPECT_EQ(restore_replace_error("f", std::error_code(13, std::generic_category())).display().find("locked") !=
                std::string::npos,
            true);
  EXPECT_NE(restore_replace_error("f", std::error_code(2, std::generic_category())).display().find("restore: replace f: "),
            std::string::npos);

  // The prefix is tested against the last part of each path, so "xfile" fails. Of the two that
  // fit, the earlier in the list wins.
  EXPECT_EQ(first_path_with_name_prefix({"/a/xfile", "/b/file.1", "/c/file.2"}, "file"), "/b/file.1");
  EXPECT_EQ(first_path_with_name_prefix({"/a/x"}, "file"), std::nullopt);
  // Without a second id there is no change to report.
  EXPECT_EQ(submodule_pointer_change({"s", "a", std::nullopt}), std::nullopt);
  EXPECT_EQ(submodule_pointer_change({"s", "a", "b"}), (std::tuple<std::string, std::string, std::string>{"s", "a", "b"}));
  const ChangesState empty = empty_changes_state();
  // Even an empty state has one node in its tree, so node count zero is no test for emptiness.
  EXPECT_EQ(empty.tree.nodes.size(), 1u);
  EXPECT_FALSE(empty.branch || empty.is_detached);
}

TEST(ServiceUtility, NodesAndRepositoryLookups) {
  TreeNode file, folder;
  file.kind = git::TreeNodeKind::File;
  file.path = "a/b/c.txt";
  folder.kind = git::TreeNodeKind::Directory;
  folder.path = "a/b/d";
  EXPECT_TRUE(is_file_node_under(file, "a/b"));
  EXPECT_FALSE(is_file_node_under(file, "a/bc"));
  // The folder does lie under a/b and is refused for its kind alone.
  EXPECT_FALSE(is_file_node_under(folder, "a/b"));
  EXPECT_EQ(file_node_paths({file, folder}), (std::vector<std::string>{"a/b/c.txt"}));

  auto top = std::make_shared<GitRepoService>("/p", new_handles());
  auto sub = std::make_shared<GitRepoService>("/p/sub", new_handles());
  const std::map<std::string, std::shared_ptr<GitRepoService>> repos{{"", top}, {"sub", sub}};
  EXPECT_EQ(find_repository_for_paths(repos, {"/p/sub"}, false), sub);
  // With the flag set, a path above a repository's root finds that repository. The reverse does
  // not hold: /p is not found for /p/sub in the next check.
  EXPECT_EQ(find_repository_for_paths({{"sub", sub}}, {"/p"}, true), sub);
  EXPECT_EQ(find_repository_for_paths({{"", top}}, {"/p/sub"}, true), nullptr);
  EXPECT_EQ(find_repository_for_paths({{"sub", sub}}, {"/p"}, false), nullptr);
}

TEST(ServiceUtility, PathsCompareByTheirNamedParts) {
  // A trailing separator or an inner "." names no part: "/p/" is the root
  // "/p" itself, never a folder above it.
  auto top = std::make_shared<GitRepoService>("/p", new_handles());
  const std::map<std::string, std::shared_ptr<GitRepoService>> repos{{"", top}};
  struct Case {
    const char* path;
    bool include_nested;
    bool matches;
  };
  // "/p/" matches in neither mode: it is not equal to the root as written, and it is not above it.
  // "/" is above it and matches when nested repositories are included.
  for (const Case& c : {Case{"/p", false, true}, Case{"/p/", true, false}, Case{"/p/./", true, false},
                        Case{"/p/", false, false}, Case{"/", true, true}, Case{"/./", true, true},
                        Case{"/p/sub", true, false}})
    EXPECT_EQ(find_repository_for_paths(repos, {c.path}, c.include_nested) == top, c.matches) << c.path;

  TreeNode file;
  file.kind = git::TreeNodeKind::File;
  file.path = "a/b/c.txt";
  EXPECT_TRUE(is_file_node_under(file, "a/./b/"));
  EXPECT_FALSE(is_file_node_under(file, "a/./bc"));

  // "/a/.." gives no name to compare. "/shots/" is compared as "shots" and returned as it was
  // written, trailing separator included.
  EXPECT_EQ(first_path_with_name_prefix({"/a/..", "/shots/", "/b/shot.png"}, "shot"), "/shots/");
  // The prefix "." would fit the raw text of "/a/.." or ".", but those give no name, and "/x/." is
  // compared as "x".
  EXPECT_EQ(first_path_with_name_prefix({"/a/..", "/x/.", "/", "."}, "."), std::nullopt);
  EXPECT_EQ(first_path_with_name_prefix({"/x/.", "/y/x.1"}, "x"), "/x/.");
}

}  // namespace
}  // namespace tw2::git_service::test
