/*
 * Tests how a choice of paths becomes the list of a commit's files to restore, and what the
 * restore operation does with that list. The first test calls select_commit_paths alone; the
 * others run restore_commit_files_operation on a real Git repository mounted at libs/core or on a
 * Vossel double. A Git restore ends in the env.git_restore_commit_files hook, which the fixture
 * replaces so that the paths it receives can be read back.
 */
#include <gtest/gtest.h>

#include "bodies_fixture.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/operations/restore_operation.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;

TEST(SelectCommitPaths, SelectionsPickAmongTheCommitsFiles) {
  // The list is out of order while the expected results are sorted, so the function has to sort.
  // srcx starts with the same letters as src, so matching by bare text prefix would wrongly let
  // srcx/a.c through for the choice src.
  const Strings commit{"docs/x.md", "src/b.c", "src/a.c", "srcx/a.c"};
  struct Case {
    // SelectionAll carries the paths to leave out: without docs and srcx, the two files under src
    // remain. Overlapping choices such as src and src/a.c still yield src/a.c once.
    CommitSelection selection;
    Strings want;
  } cases[] = {
      {SelectionPaths{{"src"}}, {"src/a.c", "src/b.c"}},
      {SelectionAll{{"docs", "srcx"}}, {"src/a.c", "src/b.c"}},
      {SelectionAll{}, {"docs/x.md", "src/a.c", "src/b.c", "srcx/a.c"}},
      {SelectionPaths{{"src", "src/a.c"}}, {"src/a.c", "src/b.c"}},
      {SelectionPaths{{"srcx"}}, {"srcx/a.c"}},
      {SelectionPaths{{"nothing/here"}}, {}},
      {SelectionPaths{{"."}}, {"docs/x.md", "src/a.c", "src/b.c", "srcx/a.c"}},
      {SelectionPaths{{"./src/."}}, {"src/a.c", "src/b.c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_commit_paths(c.selection, commit), c.want);
}

struct RestoreTest : BodiesTest {
  fs::path nested;
  std::string commit;
  Strings git_restored;
  void SetUp() override {
    nested = make_repo(tmp.path() / "core");
    write_file(nested / "src/a.c", "a\n");
    write_file(nested / "docs/x.md", "x\n");
    commit = commit_all(nested, "files");
    repos->add_git(kGitProject, "libs/core", nested);
    repos->add_vossel(kVosselProject);
    // Nothing is restored here. The hook keeps the paths and answers their number with a fixed 1,
    // so a result of {1, 1} shows that the pair reached the caller unchanged.
    env.git_restore_commit_files = [this](git_service::GitRepoService&, const std::string&, const Strings& paths,
                                          const std::string&, OperationContext&)
        -> std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> {
      git_restored = paths;
      return std::pair<std::uint64_t, std::uint64_t>{paths.size(), 1};
    };
  }
  RestoreCommitFilesArgs args(CommitSelection selection) {
    RestoreCommitFilesArgs a;
    a.project_id = kGitProject;
    a.repo = "libs/core";
    // HEAD is read on each call, so a test that commits again after SetUp restores its newest
    // commit, not the one kept in the fixture.
    a.commit_id = git_line(nested, {"rev-parse", "HEAD"});
    a.selection = std::move(selection);
    a.mode = "overwrite";
    return a;
  }
};

TEST_F(RestoreTest, ANestedSelectionIsNarrowedAndMatchedAgainstTheCommit) {
  auto counts = restore_commit_files_operation(env, args(SelectionPaths{{"libs/core/src"}}));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(git_restored, Strings{"src/a.c"});
  EXPECT_EQ(started_payload()["title"], "core: Restore Files");
  EXPECT_EQ(started_payload()["cancelable"], true);
  EXPECT_EQ(repos->reconciled, 1);
  EXPECT_TRUE(slices.empty());
}

// Repeated slashes and "." parts after the first name the same path; a
// leading ".", "..", or nothing left below the repository is refused.
TEST_F(RestoreTest, NestedPathsAreNarrowedPastRepeatedSlashesAndDotParts) {
  struct Case {
    std::string path;
    std::optional<Strings> restored;  // none: refused before any operation
  } cases[] = {
      {"libs/core//src", Strings{"src/a.c"}},
      {"libs/core/./src", Strings{"src/a.c"}},
      {"libs//core/src/./a.c", Strings{"src/a.c"}},
      {"libs/core/docs/", Strings{"docs/x.md"}},
      {"./libs/core/src", std::nullopt},
      {"libs/core/../core/src", std::nullopt},
      {"libs/core/.", std::nullopt},
      {"libs/corex/src", std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this, a case that never reached the hook could pass on the list left by the one
    // before.
    git_restored.clear();
    auto counts = restore_commit_files_operation(env, args(SelectionPaths{{c.path}}));
    if (!c.restored) {
      ASSERT_FALSE(counts) << c.path;
      EXPECT_EQ(counts.error(), c.path + " is not inside core");
      continue;
    }
    ASSERT_TRUE(counts) << c.path << ": " << counts.error();
    EXPECT_EQ(git_restored, *c.restored) << c.path;
  }
}

// A submodule pointer the commit moved is asked for like any of its files;
// the restore cannot bring it back and counts it among the skipped ones.
TEST_F(RestoreTest, ASubmodulePointerOfTheCommitCountsAsSkipped) {
  const fs::path dep = make_repo(tmp.path() / "dep");
  // Git refuses the file transport for submodule clones by default, so adding one from a local
  // path needs this setting.
  git_ok(nested, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", dep.string(), "libs/dep"});
  write_file(nested / "src/a.c", "b\n");
  commit_all(nested, "a submodule");
  // The working copy must differ from the commit for a restore to show. src/a.c is then the one
  // file restored, while .gitmodules and libs/dep make up the two skipped.
  write_file(nested / "src/a.c", "changed\n");
  env.git_restore_commit_files = [this](git_service::GitRepoService& service, const std::string& commit,
                                        const Strings& paths, const std::string&, OperationContext&)
      -> std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> {
    git_restored = paths;
    auto counts = git_service::restore_files_from_commit(service, {}, commit, paths, false);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return std::pair{counts->restored, counts->skipped};
  };
  auto counts = restore_commit_files_operation(env, args(SelectionAll{}));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(git_restored, (Strings{".gitmodules", "libs/dep", "src/a.c"}));
  EXPECT_EQ(*counts, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(read_file(nested / "src/a.c"), "b\n");
}

TEST_F(RestoreTest, AFailingFileListEndsBeforeAnyOperation) {
  auto a = args(SelectionAll{});
  a.commit_id = "0000000000000000000000000000000000000000";
  EXPECT_FALSE(restore_commit_files_operation(env, a));
  EXPECT_TRUE(op_events().empty());
  // The commit id is valid again in the next call, so the missing hook is what fails, and its own
  // text comes back.
  env.git_restore_commit_files = nullptr;
  EXPECT_EQ(restore_commit_files_operation(env, args(SelectionAll{})).error(), std::string(kNoGitRestoreText));
}

TEST_F(RestoreTest, AVosselRestorePublishesChangesThenTree) {
  // Listed as b, a and restored as a, b: this route sorts the commit's files too. It publishes two
  // slices and cannot be cancelled, whereas the Git restore above publishes none and can be.
  vossel->commit_files = {"b.exr", "a.exr"};
  RestoreCommitFilesArgs a;
  a.project_id = kVosselProject;
  a.commit_id = "r1";
  a.selection = SelectionAll{};
  a.mode = "keepOriginal";
  auto counts = restore_commit_files_operation(env, a);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(vossel->restored, (Strings{"a.exr", "b.exr"}));
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/tree"}));
  EXPECT_EQ(started_payload()["cancelable"], false);
}

}  // namespace
}  // namespace tw2::operations::test
