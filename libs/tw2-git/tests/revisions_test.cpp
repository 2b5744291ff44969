/*
 * Resolves revisions and counts changed lines in real repositories, with names that are easy to
 * misread: an option, a wildcard, and white space at the end. Each test commits or clones first
 * and then compares the results with edits small enough to count by hand.
 */
#include "tw2/git/revisions.hpp"

#include <set>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

TEST(Revisions, VerifyAndFirstResolvable) {
  TempDir tmp;
  const fs::path origin = make_repo(tmp / "origin");
  const fs::path repo = tmp / "clone";
  git_ok(tmp.path(), {"clone", "-q", origin.string(), repo.string()});
  const auto h = new_handles();
  // Keeps the 40 hex digits of the id and drops the line end that git prints after them.
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  EXPECT_EQ(verify_revision(h, repo, "HEAD", vcs::CancellationToken()).value_or(""), head);
  auto option = verify_revision(h, repo, "--all", vcs::CancellationToken());
  ASSERT_FALSE(option) << "an option-like revision fails instead of acting";
  EXPECT_EQ(option.error().get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);

  EXPECT_EQ(first_resolvable_ref(h, repo, {}), std::nullopt);
  // A candidate that does not resolve is skipped; the upstream gets git's short name.
  const auto found = first_resolvable_ref(h, repo, {"nope@{upstream}", "main@{upstream}", "main"});
  ASSERT_TRUE(found);
  // Plain "main" would resolve as well, so this also shows that the earlier candidate wins.
  EXPECT_EQ(*found, (std::pair<std::string, std::string>{"main@{upstream}", "origin/main"}));
}

TEST(Revisions, DiffNumstatOfWorkingTreeIndexAndRevision) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  write_file(repo / "a.txt", "1\n2\n");
  write_file(repo / "*", "star\n");
  commit_all(repo, "files");
  write_file(repo / "a.txt", "1\n2\n3\n");
  write_file(repo / "*", "star\nmore\n");
  git_ok(repo, {"add", "a.txt"});

  // The empty query compares the working tree with the index. a.txt is staged and equal in both,
  // so only "*" is listed.
  auto worktree = diff_numstat(h, repo, {});
  ASSERT_TRUE(worktree) << worktree.error().display();
  ASSERT_EQ(worktree->size(), 1u);
  EXPECT_EQ((*worktree)[0].path, "*");
  auto staged = diff_numstat(h, repo, NumstatQuery{true, std::string("HEAD"), std::string("a.txt")});
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ((*staged)[0].additions, 1u);
  // Both files differ from HEAD, so a "*" read as a wildcard would give two rows.
  auto literal = diff_numstat(h, repo, NumstatQuery{false, std::string("HEAD"), std::string("*")});
  ASSERT_TRUE(literal);
  ASSERT_EQ(literal->size(), 1u) << "\"*\" is a file name, not a wildcard";
  EXPECT_EQ((*literal)[0].path, "*");
  // git would take this text as an option and write its output to a file x. It is refused as a
  // revision, and the check below confirms that no such file appeared.
  EXPECT_TRUE(diff_numstat(h, repo, NumstatQuery{false, std::string("--output=x"), {}})
                  .error()
                  .is<vcs::vcs_errors::Internal>());
  EXPECT_FALSE(fs::exists(repo / "x"));
  // An unknown revision is an error, not an empty list that would read as "no changes".
  EXPECT_FALSE(diff_numstat(h, repo, NumstatQuery{false, std::string("nope"), {}}));
}

TEST(Revisions, DiffNumstatKeepsWhiteSpaceThatEndsAName) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  // One name ends in a plain space and one in the wide space U+3000, which Unicode-aware trimming
  // would also remove. Trimming the query would miss the file; trimming the output would report
  // another name.
  const std::vector<std::string> names{"trail ", "memo\u3000", "plain.txt"};
  for (const auto& name : names) write_file(repo / name, "1\n");
  commit_all(repo, "files");
  for (const auto& name : names) write_file(repo / name, "1\n2\n");

  for (const auto& name : names) {
    auto one = diff_numstat(h, repo, NumstatQuery{false, std::nullopt, name});
    ASSERT_TRUE(one) << one.error().display();
    ASSERT_EQ(one->size(), 1u) << name;
    EXPECT_EQ((*one)[0].additions, 1u) << name;
    EXPECT_EQ((*one)[0].path, name);
  }
  // Without a path the names come only from git's output, so this checks that reading them keeps
  // their last characters. The set makes the order irrelevant.
  auto all = diff_numstat(h, repo, {});
  ASSERT_TRUE(all);
  std::set<std::string> listed;
  for (const auto& c : *all) listed.insert(c.path);
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace tw2::git::test
