/*
 * Checks how merges are picked from a file's history and how the commit a merge brought in for
 * that file is found. The first test works on entries made by hand; the second builds a real merge
 * and asks git through lookup_merged_commit.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/merge_lookups.hpp"

namespace tw2::git_service::test {
namespace {

TEST(MergeLookups, SelectionAndLocators) {
  std::vector<vcs::FileHistoryEntry> entries(3);
  entries[0].commit_id = "m";
  entries[0].path = "a";
  entries[0].is_merge = true;
  entries[0].content_locator = "blob:1";
  entries[1].commit_id = "n";
  entries[2].commit_id = "o";
  entries[2].is_merge = true;
  entries[2].path = "b";
  // The result follows the order asked for, not that of the entries. Position 1 is dropped because
  // it is no merge, and each lookup keeps its position in the history, here 2 and 0.
  EXPECT_EQ(select_merge_lookups(entries, {2, 1, 0}),
            (std::vector<MergeLookup>{{"o", "b", 2}, {"m", "a", 0}}));
  EXPECT_TRUE(select_merge_lookups(entries, {}).empty());
  EXPECT_EQ(content_locator_at(entries, 0), "blob:1");
  EXPECT_EQ(content_locator_at(entries, 1), std::nullopt);
}

TEST(MergeLookups, TheCommitAMergeBroughtInForTheFile) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  git_ok(repo, {"checkout", "-qb", "side"});
  // The name holds characters that git reads as wildcards in a pathspec; the lookup must still
  // find this very file.
  write_file(repo / "we[ird]*.txt", "side");
  const std::string side = commit_all(repo, "side change");
  git_ok(repo, {"checkout", "-q", "main"});
  // This change is made on main, the merge's first parent, so the merge does not bring it in.
  write_file(repo / "other.txt", "o");
  commit_all(repo, "main change");
  git_ok(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const std::string merge = git_line(repo, {"rev-parse", "HEAD"});
  const auto handles = new_handles();
  auto found = lookup_merged_commit(handles, repo, {merge, "we[ird]*.txt", 7}, ActionContext{});
  // The position is handed back unchanged, so a caller can match the answer to its history row.
  EXPECT_EQ(found.position, 7u);
  ASSERT_TRUE(found.commit);
  EXPECT_EQ(found.commit->id, side);
  // The merge brought in nothing for this file; a root commit has no first parent.
  EXPECT_FALSE(lookup_merged_commit(handles, repo, {merge, "other.txt", 1}, ActionContext{}).commit);
  const std::string root = git_line(repo, {"rev-list", "--max-parents=0", "HEAD"});
  EXPECT_FALSE(lookup_merged_commit(handles, repo, {root, "README.md", 2}, ActionContext{}).commit);
}

}  // namespace
}  // namespace tw2::git_service::test
