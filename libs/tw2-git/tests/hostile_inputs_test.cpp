// Names and revisions that mean something else to git or a shell, through the
// operations not covered beside their own code: each leaves the repository
// exactly as that operation alone should.
#include <algorithm>

#include "test_support.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/file_history.hpp"
#include "tw2/git/file_tree.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/revisions.hpp"
#include "tw2/git/stash.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/untracked_repositories.hpp"
#include "tw2/git/worktrees.hpp"

namespace tw2::git::test {
namespace {

namespace ve = vcs::vcs_errors;

// Each name has a second reading: "*", "?" and "[ab]" are patterns that also match the plain files
// "a" and "b", ":(glob)*" is pathspec magic, "-rf" looks like options, and git quotes the line
// break and the accented letter unless it is asked for NUL-separated output.
const std::vector<std::string> kHostile = {"*", ":(glob)*", "-rf", "line\nbreak", "a,b", "caf\xC3\xA9", "[ab]", "?"};

// Callers must pass "-z" themselves. Only NUL then separates names, so "line\nbreak" stays one
// piece. The empty piece after the last NUL is dropped, and sorting makes the result independent
// of git's order.
std::vector<std::string> nul_list(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> out;
  // Named: the pieces are views into it.
  const std::string listed = git_ok(repo, std::move(args));
  for (auto piece : split(listed, '\0'))
    if (!piece.empty()) out.emplace_back(piece);
  std::sort(out.begin(), out.end());
  return out;
}

class HostileInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    for (const auto& name : kHostile) write_file(repo_ / name, "base");
    write_file(repo_ / "a", "base");
    write_file(repo_ / "b", "base");
    commit_all(repo_, "base");
  }
  // Refs, index, working-tree changes, stashes and worktrees.
  std::string snapshot() {
    // The parts are joined only to be compared as one text. Status says that a file differs from
    // the index, not what it holds, so a test that cares about unstaged content has to read the
    // file too.
    return git_ok(repo_, {"for-each-ref"}) + git_ok(repo_, {"ls-files", "-s", "-z"}) +
           git_ok(repo_, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}) +
           git_ok(repo_, {"stash", "list"}) + git_ok(repo_, {"worktree", "list", "--porcelain"});
  }
  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles h_ = new_handles();
};

TEST_F(HostileInputsTest, StashPushAndCheckoutSelectOnlyTheName) {
  for (const auto& name : kHostile) {
    SCOPED_TRACE(name);
    // All the hostile files and "a" are dirty before the push, so a name taken as a pattern would
    // stash more than one path and fail the comparison below.
    for (const auto& other : kHostile) write_file(repo_ / other, "changed");
    write_file(repo_ / "a", "changed");
    ASSERT_TRUE(push_stash(h_, repo_, {fs::path(name)}, std::string("m"), false, false));
    EXPECT_EQ(nul_list(repo_, {"stash", "show", "--name-only", "-z", "stash@{0}"}), std::vector<std::string>{name});
    EXPECT_EQ(read_file(repo_ / name), "base");
    EXPECT_EQ(read_file(repo_ / "a"), "changed");
    // Drops the edits the stash did not take. Index and files then equal HEAD, and the cached diff
    // below shows only what the checkout from the stash staged.
    git_ok(repo_, {"checkout", "--", "."});
    ASSERT_TRUE(checkout_stash_paths(h_, repo_, 0, {fs::path(name)}));
    EXPECT_EQ(nul_list(repo_, {"diff", "--cached", "--name-only", "-z"}), std::vector<std::string>{name});
    git_ok(repo_, {"reset", "-q", "--hard"});
    git_ok(repo_, {"stash", "drop", "-q"});
  }
}

TEST_F(HostileInputsTest, PathQueriesTakeNamesLiterally) {
  for (const auto& name : kHostile) {
    SCOPED_TRACE(name);
    auto log = run_file_log(h_, repo_, "HEAD", name, vcs::CancellationToken());
    ASSERT_TRUE(log) << log.error().display();
    // Everything was added in one commit, so a name that is found at all has exactly one entry.
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ((*log)[0].path, name);
    auto tree = list_tree_at(h_, repo_, "HEAD", std::string_view(name), vcs::CancellationToken());
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->size(), 1u);
    if (!contains(name, "\n")) {
      EXPECT_EQ((*tree)[0].path, name);
    }
    EXPECT_EQ(classify_untracked_repository(h_, repo_, name), UntrackedRepositoryKind::OwnRepository);
  }
}

TEST_F(HostileInputsTest, OptionLikeRevisionsAndWorktreesAreRefused) {
  git_ok(repo_, {"branch", "victim"});
  write_file(repo_ / "a", "unstaged change");
  const std::string before = snapshot();
  // "--output=x" would make a git diff or log write a file "x", and the other two are the delete
  // options of "git branch". The branch and the unstaged edit above are there to be lost if one
  // took effect.
  for (const char* rev : {"--output=x", "-D", "--delete"}) {
    SCOPED_TRACE(rev);
    EXPECT_FALSE(verify_revision(h_, repo_, rev, vcs::CancellationToken()));
    EXPECT_FALSE(diff_tree_commit_files(h_, repo_, rev));
    EXPECT_FALSE(run_file_log(h_, repo_, rev, "a", vcs::CancellationToken()));
    EXPECT_FALSE(list_tree_at(h_, repo_, rev, std::nullopt, vcs::CancellationToken()));
    EXPECT_FALSE(find_merged_commit(h_, repo_, rev, "a", vcs::CancellationToken()));
    EXPECT_FALSE(rev_list_set(h_, repo_, rev));
    EXPECT_FALSE(git_rev_exists(h_, repo_, rev));
    // A new cache for each revision, so no page can come from an earlier round. Unlike the calls
    // above, this one answers a refused revision with an empty page, not an error.
    vcs::FileHistoryCache cache;
    std::mutex mutex;
    auto page = load_file_history(h_, FileHistoryRequest{repo_, "a", rev, vcs::file_history_anchors::Offset{0}, 5},
                                  cache, mutex, vcs::CancellationToken());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_count, 0u);
  }
  for (const char* path : {"-rf", "--force", "*"}) {
    auto removed = remove_worktree(h_, repo_, path, true);
    ASSERT_FALSE(removed) << path;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(repo_ / "x"));
  // Needed beside the snapshot, which would look the same if "a" had been overwritten with some
  // other unstaged text.
  EXPECT_EQ(read_file(repo_ / "a"), "unstaged change");
}

}  // namespace
}  // namespace tw2::git::test
