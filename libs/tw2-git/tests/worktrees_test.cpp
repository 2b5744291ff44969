#include "tw2/git/worktrees.hpp"

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

TEST(Worktrees, RemovalRefusesMainAndUnknownFoldersAndRemovesLinkedOnes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  git_ok(repo, {"worktree", "add", "-q", (tmp / "wt").string(), "-b", "wt"});
  git_ok(repo, {"worktree", "add", "-q", (tmp / "gone").string(), "-b", "gone"});
  git_ok(repo, {"worktree", "add", "-q", (tmp / "dirty").string(), "-b", "dirty"});
  fs::create_directory_symlink(repo, tmp / "link");
  auto listed = list_worktree_paths(h, repo);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(fs::path((*listed)[0]), fs::canonical(repo));

  for (const std::string& main : {repo.string(), repo.string() + "/", (tmp / "link").string(), std::string(".")}) {
    auto refused = remove_worktree(h, repo, main, true);
    ASSERT_FALSE(refused) << main;
    EXPECT_EQ(refused.error().display(), main + " is the main working tree, which cannot be removed");
  }
  // The folder's name with anything after a NUL byte names no folder at all,
  // although the system's calls would read only the part before it.
  const std::string nul_suffixed = (tmp / "wt").string() + std::string("\0/x", 3);
  for (const std::string& unknown_path : {(tmp / "elsewhere").string(), std::string(), nul_suffixed}) {
    auto unknown = remove_worktree(h, repo, unknown_path, false);
    ASSERT_FALSE(unknown) << unknown_path;
    EXPECT_EQ(unknown.error().display(), unknown_path + " is not a worktree");
  }

  auto removed = remove_worktree(h, repo, (tmp / "wt").string() + "/", false);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(tmp / "wt"));

  // A folder deleted by hand still matches and leaves git's list.
  fs::remove_all(tmp / "gone");
  auto gone = remove_worktree(h, repo, (tmp / "gone").string(), true);
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_FALSE(*gone);
  // ... also when named through a linked parent folder.
  git_ok(repo, {"worktree", "add", "-q", (tmp / "gone2").string(), "-b", "gone2"});
  fs::remove_all(tmp / "gone2");
  fs::create_directory_symlink(tmp.path(), tmp / "alias");
  auto gone2 = remove_worktree(h, repo, (tmp / "alias" / "gone2").string(), true);
  ASSERT_TRUE(gone2) << gone2.error().display();
  EXPECT_FALSE(*gone2);

  // Changes in the way without force: git refuses and still lists it.
  write_file(tmp / "dirty" / "new.txt", "x");
  auto dirty = remove_worktree(h, repo, (tmp / "dirty").string(), false);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(dirty.error().is<vcs::vcs_errors::CommandFailed>());
  ASSERT_TRUE(remove_worktree(h, repo, (tmp / "dirty").string(), true));
  EXPECT_EQ(list_worktree_paths(h, repo)->size(), 1u);
}

// In a folder whose name is not UTF-8 the list holds the folders' bytes,
// and a linked worktree there is found and removed.
TEST(Worktrees, AFolderNamedOutsideUtf8IsListedAndRemoved) {
  TempDir tmp;
  const fs::path place = tmp / "caf\xe9";
  const fs::path repo = make_repo(place / "r");
  const auto h = new_handles();
  git_ok(repo, {"worktree", "add", "-q", (place / "wt").string(), "-b", "wt"});
  auto listed = list_worktree_paths(h, repo);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<std::string>{fs::canonical(repo).string(), fs::canonical(place / "wt").string()}));
  auto removed = remove_worktree(h, repo, (place / "wt").string(), false);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(place / "wt"));
  EXPECT_EQ(list_worktree_paths(h, repo)->size(), 1u);
}

}  // namespace
}  // namespace tw2::git::test
