/*
 * Builds a project with several kinds of nested repositories and checks how they are told apart.
 * The place of a nested repository's git folder decides whether it belongs to the project as a
 * submodule, and the project's history decides whether its path was once tracked. The tests take
 * the status of the outer repository, pass it with a cache to find_untracked_repositories, and
 * compare the kinds; a separate check classifies single paths. The cache is tied to the HEAD in
 * that status.
 */
#include <cstdlib>

#include "test_support.hpp"
#include "tw2/git/untracked_repositories.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace tw2::git::test {
namespace {

using RepoKind = UntrackedRepositoryKind;

// A superproject holding each kind of nested repository: a submodule removed
// from the project with its checkout left on disk, a clone whose git folder
// sits in the modules folder but was never committed, an independent clone,
// a ".git" file pointing elsewhere, and a plain folder.
class UntrackedRepositoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = make_repo(tmp_ / "lib");
    work_ = make_repo(tmp_ / "super");
    git_ok(work_, {"submodule", "add", "-q", lib_.string(), "gone"});
    commit_all(work_, "add gone");
    // Removes only the index entry, so the checkout stays on disk and its git folder stays under
    // ".git/modules/gone".
    git_ok(work_, {"rm", "-q", "--cached", "gone"});
    git_ok(work_, {"config", "-f", ".gitmodules", "--remove-section", "submodule.gone"});
    git_ok(work_, {"add", ".gitmodules"});
    // Commits just what is staged. The checkout of "gone" is still there and must not be added
    // back.
    git_ok(work_, {"commit", "-q", "-m", "drop gone"});
    fs::create_directories(work_ / "libs");
    fs::create_directories(work_ / ".git" / "modules" / "libs");
    // Puts the git folder where a submodule's would be, though no commit of the project ever
    // mentioned "libs/lost".
    git_ok(tmp_.path(), {"clone", "-q", "--separate-git-dir=" + (work_ / ".git" / "modules" / "libs" / "lost").string(),
                         lib_.string(), (work_ / "libs" / "lost").string()});
    git_ok(tmp_.path(), {"clone", "-q", lib_.string(), (work_ / "own").string()});
    // Also leaves a ".git" file in the checkout, but it leads outside the project's modules
    // folder, so it must not pass for a submodule.
    git_ok(tmp_.path(), {"clone", "-q", "--separate-git-dir=" + (tmp_ / "elsewhere.git").string(), lib_.string(),
                         (work_ / "pointer").string()});
    write_file(work_ / "plain" / "file.txt", "x");
  }
  // On failure this records the error and returns an empty status, so the caller goes on and fails
  // in its own checks.
  WorkingCopyStatus status() {
    auto s = get_working_copy_status(h_, work_, vcs::CancellationToken());
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : WorkingCopyStatus{};
  }
  TempDir tmp_;
  fs::path lib_, work_;
  GitRunnerHandles h_ = new_handles();
};

TEST_F(UntrackedRepositoriesTest, EachKindInStatusOrder) {
  // The result is the path below the modules folder, with or without a slash at the end of the
  // argument. Nothing is returned for a git folder inside the checkout, one elsewhere, or a folder
  // without any.
  EXPECT_EQ(resolve_nested_repo_git_dir(work_, "libs/lost/"), "libs/lost");
  EXPECT_EQ(resolve_nested_repo_git_dir(work_, "gone"), "gone");
  EXPECT_EQ(resolve_nested_repo_git_dir(work_, "own/"), std::nullopt);
  EXPECT_EQ(resolve_nested_repo_git_dir(work_, "pointer/"), std::nullopt);
  EXPECT_EQ(resolve_nested_repo_git_dir(work_, "plain/"), std::nullopt);

  UntrackedRepositoryCache cache;
  const WorkingCopyStatus s = status();
  // "gone/" and "libs/lost/" both have their git folder under modules; only the first was ever
  // committed, which makes it a removed submodule. "plain/" does not appear, as it holds no
  // repository.
  const std::vector<std::pair<std::string, RepoKind>> expected{{"gone/", RepoKind::RemovedSubmodule},
                                                           {"libs/lost/", RepoKind::Submodule},
                                                           {"own/", RepoKind::OwnRepository},
                                                           {"pointer/", RepoKind::OwnRepository}};
  EXPECT_EQ(find_untracked_repositories(h_, work_, s, cache), expected);
  EXPECT_EQ(cache.head, s.head_oid);
  EXPECT_EQ(cache.kinds.size(), 4u);
  EXPECT_EQ(untracked_repository_kind_text(RepoKind::RemovedSubmodule), "removedSubmodule");
  EXPECT_EQ(untracked_repository_kind_text(RepoKind::Submodule), "submodule");
  EXPECT_EQ(untracked_repository_kind_text(RepoKind::OwnRepository), "ownRepository");
}

// The check answers Tracked when the outer history ever held the path, even as an ordinary folder
// and even if it is gone from HEAD.
TEST_F(UntrackedRepositoriesTest, NestedRepositoryCheckReadsTheOuterHistory) {
  // A folder committed once, then removed and replaced by a repository.
  write_file(work_ / "was" / "file.txt", "x");
  git_ok(work_, {"add", "was"});
  git_ok(work_, {"commit", "-q", "-m", "add was"});
  // Deletes the folder from disk as well, so that the clone below can create it anew.
  git_ok(work_, {"rm", "-q", "-r", "was"});
  git_ok(work_, {"commit", "-q", "-m", "drop was"});
  git_ok(tmp_.path(), {"clone", "-q", lib_.string(), (work_ / "was").string()});
  // Read as a glob this name would match "gone", which history knows.
  git_ok(tmp_.path(), {"clone", "-q", lib_.string(), (work_ / "go*").string()});
  // "was" counts as tracked because of was/file.txt in an older commit. "go*" must be looked up as
  // a literal name, and a plain folder and a missing one get the same answer.
  const struct {
    const char* path;
    NestedRepoCheck check;
  } cases[] = {
      {"gone", NestedRepoCheck::Tracked},           {"was", NestedRepoCheck::Tracked},
      {"libs/lost", NestedRepoCheck::Untracked},    {"own", NestedRepoCheck::Untracked},
      {"pointer", NestedRepoCheck::Untracked},      {"go*", NestedRepoCheck::Untracked},
      {"plain", NestedRepoCheck::NotARepository},   {"absent", NestedRepoCheck::NotARepository},
  };
  for (const auto& c : cases) EXPECT_EQ(check_untracked_nested_repository(h_, work_, c.path), c.check) << c.path;
  // A ".git" file naming a folder that is not there holds no repository.
  write_file(work_ / "stale" / ".git", "gitdir: " + (tmp_ / "nowhere.git").string() + "\n");
  EXPECT_EQ(check_untracked_nested_repository(h_, work_, "stale"), NestedRepoCheck::NotARepository);
}

// Pathspec variables of the program's own environment: one would take the
// magic prefix as part of the name, the other would let "GONE" borrow the
// history of "gone".
TEST_F(UntrackedRepositoriesTest, InheritedPathspecVariablesLeaveTheCheckAlone) {
  // Needs a name that differs from "gone" in case only, and the project never committed this one.
  git_ok(tmp_.path(), {"clone", "-q", lib_.string(), (work_ / "GONE").string()});
  const struct {
    const char* variable;
    const char* path;
    NestedRepoCheck check;
  } cases[] = {{"GIT_LITERAL_PATHSPECS", "gone", NestedRepoCheck::Tracked},
               {"GIT_ICASE_PATHSPECS", "GONE", NestedRepoCheck::Untracked},
               {"GIT_GLOB_PATHSPECS", "gone", NestedRepoCheck::Tracked}};
  // The environment belongs to the whole process, so each variable is unset before the result is
  // compared; otherwise it would act on the next case too.
  for (const auto& c : cases) {
    ::setenv(c.variable, "1", 1);
    const NestedRepoCheck check = check_untracked_nested_repository(h_, work_, c.path);
    ::unsetenv(c.variable);
    EXPECT_EQ(check, c.check) << c.variable;
  }
}

TEST_F(UntrackedRepositoriesTest, CacheServesUntilHeadMoves) {
  UntrackedRepositoryCache cache;
  WorkingCopyStatus s = status();
  // Called only to fill the cache for the current HEAD.
  find_untracked_repositories(h_, work_, s, cache);
  // A kind planted for the same HEAD is served as it stands: no new classification.
  cache.kinds["own/"] = RepoKind::Submodule;
  auto again = find_untracked_repositories(h_, work_, s, cache);
  // The size is asserted first because index 2 is read next. The order is gone/, libs/lost/, own/,
  // pointer/, so index 2 is "own/".
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2], (std::pair<std::string, RepoKind>{"own/", RepoKind::Submodule}));
  // Any other id makes the cached kinds stale. The planted Submodule must give way to a fresh
  // OwnRepository, and the cache then carries the new id.
  s.head_oid = std::string(40, 'c');
  auto moved = find_untracked_repositories(h_, work_, s, cache);
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[2], (std::pair<std::string, RepoKind>{"own/", RepoKind::OwnRepository}));
  EXPECT_EQ(cache.head, s.head_oid);
}

// The outer repository has no commit, so there is no history to search. That must count as never
// tracked and not as an error.
TEST(UntrackedRepositories, UnbornOuterRepositoryAndNoCandidates) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path work = tmp / "w";
  fs::create_directories(work);
  git_ok(work, {"init", "-q", "-b", "main"});
  fs::create_directories(work / ".git" / "modules");
  git_ok(tmp.path(), {"clone", "-q", "--separate-git-dir=" + (work / ".git" / "modules" / "lost").string(), lib.string(),
                      (work / "lost").string()});
  const auto h = new_handles();
  // Its git folder lies under modules, which makes it a submodule, but without history it cannot
  // be a removed one.
  EXPECT_EQ(classify_untracked_repository(h, work, "lost/"), RepoKind::Submodule);
  EXPECT_EQ(check_untracked_nested_repository(h, work, "lost"), NestedRepoCheck::Untracked);

  UntrackedRepositoryCache cache;
  WorkingCopyStatus none;
  // An untracked plain file, whose path has no slash at the end, is not a candidate. The result is
  // empty and the cache keeps no HEAD.
  WorkingCopyEntry file;
  file.worktree_status.kind = WorkingCopyFileStatus::Kind::Untracked;
  file.path = "file.txt";
  none.entries.push_back(file);
  EXPECT_TRUE(find_untracked_repositories(h, work, none, cache).empty());
  EXPECT_FALSE(cache.head);
}

}  // namespace
}  // namespace tw2::git::test
