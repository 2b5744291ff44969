/*
 * Checks the helpers that load, widen and query a repository's sparse view, against a real
 * repository. Widening is judged by the sparse-checkout file on disk, while the tests reload a
 * slice before they ask about what the service holds of it. A widening that is refused or
 * cancelled must leave that file exactly as it was.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git_service/sparse_helpers.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

class SparseHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    write_file(repo_ / "art/a.png", "a");
    write_file(repo_ / "docs/readme.md", "d");
    write_file(repo_ / ".gitignore", "*.log\n");
    commit_all(repo_, "files");
    service_ = make_service(repo_);
  }
  // The definition as it stands on disk, not as the service holds it in its state.
  std::string sparse_file() { return read_file(repo_ / ".git/info/sparse-checkout"); }
  TempDir tmp_;
  fs::path repo_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(SparseHelpers, DisabledStateAndWideningByPatterns) {
  EXPECT_EQ(load_sparse_state(*service_).mode, git::SparseMode::None);
  // With no sparse view there is no result at all, rather than a result with an empty list.
  EXPECT_FALSE(paths_outside_sparse_view(*service_, {"art"}, {true}));
  // The flags beside the paths tell files (true) from folders (false), so art becomes /art/ with a
  // closing slash. The first two lines are added to keep the root's files and shut its folders.
  ASSERT_TRUE(widen_sparse_view(*service_, SparseSettings{}, {"art"}, {false}, true, ActionContext{}));
  EXPECT_EQ(sparse_file(), "/*\n!/*/\n/art/\n");
  // The pattern that hid docs/readme.md is removed, not just overruled by a later line.
  ASSERT_TRUE(widen_sparse_view(*service_, SparseSettings{git::SparseMode::Patterns, {"/*", "!/*/", "/art/", "!/docs/readme.md"}},
                                {"docs/readme.md"}, {true}, true, ActionContext{}));
  EXPECT_EQ(sparse_file(), "/*\n!/*/\n/art/\n/docs/readme.md\n");
  ASSERT_TRUE(reload_state_after_head_change(*service_, {SliceKind::Sparse}));
  // Opening docs/readme.md alone leaves its neighbour docs/other.md outside.
  const auto outside = paths_outside_sparse_view(*service_, {"art/a.png", "docs/other.md", "top.txt"}, {false, false, false});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->paths, (std::vector<std::string>{"docs/other.md"}));
  EXPECT_EQ(outside->state.mode, git::SparseMode::Patterns);
}

// The refresh keeps a sparse view whose cone folder is not named in UTF-8.
TEST_F(SparseHelpers, AConeFolderNamedOutsideUtf8KeepsTheView) {
  write_file(repo_ / "caf\xe9/b.png", "b");
  commit_all(repo_, "odd folder");
  git_ok(repo_, {"sparse-checkout", "set", "--cone", "caf\xe9"});
  ASSERT_TRUE(reload_state_after_head_change(*service_, {SliceKind::Sparse}));
  const SparseSettings state = load_sparse_state(*service_);
  EXPECT_EQ(state.mode, git::SparseMode::Cone);
  // The raw byte 0xE9 must survive: with a replacement in its place the pattern would name another
  // folder.
  EXPECT_EQ(state.patterns, std::vector<std::string>{"caf\xe9"});
}

TEST_F(SparseHelpers, WideningACancelledActionRunsNoGitAndKeepsThePatterns) {
  // Gives the file a definition first, so that there is something to keep.
  ASSERT_TRUE(widen_sparse_view(*service_, SparseSettings{}, {"art"}, {false}, true, ActionContext{}));
  const std::string before = sparse_file();
  const SparseSettings current{git::SparseMode::Patterns, {"/*", "!/*/", "/art/"}};
  ActionContext cancelled;
  cancelled.cancel.cancel();
  for (const bool pattern_mode : {false, true}) {
    const auto widened = widen_sparse_view(*service_, current, {"docs"}, {false}, pattern_mode, cancelled);
    ASSERT_FALSE(widened) << pattern_mode;
    EXPECT_TRUE(widened.error().is<vcs::vcs_errors::Cancelled>()) << widened.error().display();
    EXPECT_EQ(sparse_file(), before) << pattern_mode;
  }
}

// The sparse-checkout file holds one pattern per line, so this name would be read back as two
// patterns.
TEST_F(SparseHelpers, WideningByANameWithALineBreakIsRefusedAndKeepsTheDefinition) {
  write_file(repo_ / "d\nx/f.txt", "f");
  commit_all(repo_, "odd folder");
  ASSERT_TRUE(git::make_sparse(service_->provider(), repo_));
  const std::string before = sparse_file();
  const SparseSettings cone{git::SparseMode::Cone, {".tw"}};
  for (const bool pattern_mode : {false, true}) {
    const auto widened = widen_sparse_view(*service_, cone, {"d\nx"}, {false}, pattern_mode, ActionContext{});
    ASSERT_FALSE(widened) << pattern_mode;
    EXPECT_NE(widened.error().display().find("holds a line break"), std::string::npos) << widened.error().display();
    EXPECT_EQ(sparse_file(), before) << pattern_mode;
  }
}

TEST_F(SparseHelpers, KindsAndIgnoredSamples) {
  EXPECT_TRUE(sparse_path_kinds(*service_, std::nullopt).empty());
  // With no tree loaded and neither path on disk, a/b counts as a file and x/.. as a folder. Once
  // the tree is there, art is known to be a folder.
  EXPECT_EQ(sparse_path_kinds(*service_, std::vector<std::string>{"a/b", "x/.."}), (std::vector<bool>{true, false}));
  ASSERT_TRUE(reload_state_after_head_change(*service_, {SliceKind::Tree}));
  EXPECT_EQ(sparse_path_kinds(*service_, std::vector<std::string>{"art", "art/a.png"}), (std::vector<bool>{false, true}));
  for (int i = 0; i < 10; ++i) write_file(repo_ / "art" / ("run" + std::to_string(i) + ".log"), "l");
  // All ten files match *.log, but the sample stops at three.
  EXPECT_EQ(ignored_files_sample(*service_, {"art"}).size(), 3u);
}

}  // namespace
}  // namespace tw2::git_service::test
