/*
 * Checks helpers that reason about places in a repository: filtering ignored entries, comparing
 * paths, choosing a submodule's condition, and moving aside a folder that stands where a
 * submodule's git folder belongs. The first checks feed in plain values. The move tests put stray
 * files under .git/modules, call the move, and then look at which folder holds the file, since the
 * returned result alone would not show where it went.
 */
#include "tw2/git/repo_paths.hpp"

#include <future>
#include <thread>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

namespace c = submodule_conditions;

TEST(RepoPaths, IgnoredEntriesAndSparseFilter) {
  // The length 12 is given because the text holds NUL separators and would otherwise end after
  // "b". a/b/c folds into a/, which meets the second a/ and is listed once; the empty entries at
  // the end drop out.
  EXPECT_EQ(top_level_ignored_entries(std::string("b\0a/b/c\0a/\0\0", 12)), (std::vector<std::string>{"a/", "b"}));
  // The sparse pattern covers Assets and what lies below it, but not AssetsOld: a shared prefix is
  // not enough. build/out drops out through the second list, and the empty name and the one with
  // ".." are left out too.
  EXPECT_EQ(ignored_outside_sparse({"Assets/Old", "Assets", "AssetsOld", "", "x/..", "build/out", "keep.txt"},
                                   {"/Assets/"}, {"build"}),
            (std::vector<std::string>{"AssetsOld", "keep.txt"}));
}

TEST(RepoPaths, PlacesConditionsKeysAndAttributes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  fs::create_directory_symlink(repo, tmp / "link");
  EXPECT_TRUE(same_canonical_path(repo, tmp / "link"));
  // Equal spellings are not enough: a place that does not exist has no canonical path, so the
  // answer is false.
  EXPECT_FALSE(same_canonical_path(tmp / "missing", tmp / "missing"));

  const std::optional<std::string> none, id = std::string(40, 'a'), branch = std::string("main");
  // The rows pin which answer wins. A false first flag decides even with an id and a branch given,
  // then a false second flag does. In the two rows without an id, the last argument separates
  // CommitUnreadable from DetachedAtCommit.
  EXPECT_EQ(submodule_row_condition(false, true, true, id, branch), SubmoduleRowCondition(c::NotInitialized{}));
  EXPECT_EQ(submodule_row_condition(true, false, true, id, branch), SubmoduleRowCondition(c::AttachedToBranch{}));
  EXPECT_EQ(submodule_row_condition(true, true, false, none, none), SubmoduleRowCondition(c::CommitUnreadable{}));
  EXPECT_EQ(submodule_row_condition(true, true, true, id, none), SubmoduleRowCondition(c::DetachedSparse{}));
  EXPECT_EQ(submodule_row_condition(true, true, false, none, branch), SubmoduleRowCondition(c::DetachedAtCommit{}));

  git_ok(repo, {"worktree", "add", "-q", (tmp / "wt").string(), "-b", "wt"});
  const auto main_key = common_git_dir_with_suffix(repo, "push");
  EXPECT_EQ(main_key, common_git_dir_with_suffix(tmp / "wt", "push")) << "worktrees share one key";
  EXPECT_EQ(main_key.first, fs::canonical(repo / ".git"));

  EXPECT_TRUE(format_attr_tree_parameter(std::nullopt).empty());
  EXPECT_EQ(format_attr_tree_parameter(std::string("HEAD")), (std::vector<std::string>{"-c", "attr.tree=HEAD"}));
}

TEST(RepoPaths, UnreadableLeftoverNameEndsTheMoveWithAnError) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // 250 bytes fit the usual limit of 255, so the folder itself can be made; the nine bytes of
  // ".leftover" bring it to 259.
  const std::string name(250, 'n');  // "<name>.leftover" is longer than a file name may be
  write_file(repo / ".git" / "modules" / name / "stray.txt", "x");
  // The thread may outlive the test, so it shares ownership of the promise and takes its own
  // copies of the path and the name.
  auto done = std::make_shared<std::promise<std::expected<void, std::error_code>>>();
  auto answer = done->get_future();
  // Detached: a search that never ends fails here instead of holding the test.
  std::thread([done, repo, name] { done->set_value(move_aside_non_repository(repo, name)); }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the leftover search never ended";
  const auto moved = answer.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::filename_too_long);
  EXPECT_TRUE(fs::exists(repo / ".git" / "modules" / name / "stray.txt"));
}

// The leftover keeps the bytes of a name that is not UTF-8: a replaced name
// would be another folder, and two such names would share it.
TEST(RepoPaths, NonRepositoryNamedOutsideUtf8MovesAsideUnderItsOwnName) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path modules = repo / ".git" / "modules";
  write_file(modules / "caf\xe9" / "stray.txt", "x");
  ASSERT_TRUE(move_aside_non_repository(repo, "caf\xe9"));
  EXPECT_FALSE(fs::exists(modules / "caf\xe9"));
  // The hex escape ends at the dot, which is no hex digit, so the name is the same four bytes plus
  // the suffix.
  EXPECT_EQ(read_file(modules / "caf\xe9.leftover" / "stray.txt"), "x");
}

TEST(RepoPaths, NonRepositoryAtASubmodulesPlaceMovesAside) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path modules = repo / ".git" / "modules";
  write_file(modules / "libs" / "a" / "stray.txt", "x");
  // The plain leftover name is already taken, so the moves count on from 2: the first stray folder
  // becomes a.leftover-2 and the second a.leftover-3.
  fs::create_directories(modules / "libs" / "a.leftover");
  ASSERT_TRUE(move_aside_non_repository(repo, "libs/a"));
  EXPECT_FALSE(fs::exists(modules / "libs" / "a"));
  EXPECT_TRUE(fs::exists(modules / "libs" / "a.leftover-2" / "stray.txt"));
  write_file(modules / "libs" / "a" / "stray.txt", "y");
  ASSERT_TRUE(move_aside_non_repository(repo, "libs/a"));
  EXPECT_TRUE(fs::exists(modules / "libs" / "a.leftover-3" / "stray.txt"));

  // A repository, a missing place and an unsafe name stay as they are.
  write_file(modules / "real" / "HEAD", "ref: refs/heads/main\n");
  // A HEAD file is enough here for the folder to count as a repository. Leaving it in place is a
  // success, not an error.
  ASSERT_TRUE(move_aside_non_repository(repo, "real"));
  EXPECT_TRUE(fs::exists(modules / "real" / "HEAD"));
  // An old repository whose HEAD links to a branch without a commit yet.
  write_file(modules / "linked" / "config", "[core]\n");
  fs::create_symlink("refs/heads/main", modules / "linked" / "HEAD");
  ASSERT_TRUE(move_aside_non_repository(repo, "linked"));
  // The link is tested itself because fs::exists would follow it to refs/heads/main, which is not
  // there, and answer false.
  EXPECT_TRUE(fs::is_symlink(modules / "linked" / "HEAD"));
  EXPECT_FALSE(fs::exists(modules / "linked.leftover"));
  EXPECT_TRUE(move_aside_non_repository(repo, "missing"));
  write_file(tmp / "outside" / "f", "z");
  // Seen from .git/modules, the three steps up lead to the temporary folder, so the name would
  // reach the real folder `outside`.
  EXPECT_TRUE(move_aside_non_repository(repo, "../../../outside"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "f"));
  const auto logged = log_capture().snapshot();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const CapturedEvent& e) {
    return e.field("message").find("moved aside a folder that is no repository") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tw2::git::test
