/*
 * Checks the file helpers around git commands on real temporary folders: where the index lock is
 * looked for, when it is removed, and that folders are left alone. The lock mode and working
 * directory in the command steer the removal, so the first test changes the mode between calls on
 * the same folders. The path helpers are checked separately, on plain strings.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tw2/file_metadata/git/git_helpers.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata::git_helpers {
namespace {

namespace fs = std::filesystem;

TEST(GitHelpers, TheIndexLockIsRemovedWhereTheGitDirectoryIs) {
  tw2::testing::TempDir dir;
  const fs::path work = dir.path() / "work", separate = dir.path() / "separate.git";
  fs::create_directories(work);
  fs::create_directories(separate);
  // With .git as a file, the git directory is the one named after "gitdir:", so its lock counts
  // and the index.lock lying in the work folder is a decoy.
  std::ofstream(work / ".git") << "gitdir: " << separate.string() << "\n";
  std::ofstream(separate / "index.lock") << "";
  std::ofstream(work / "index.lock") << "";
  git::GitCommand command;
  command.current_dir = work;
  command.lock_mode = git::GitLockMode::Unserialized;
  EXPECT_TRUE(remove_index_lock_file(command));
  EXPECT_TRUE(fs::exists(separate / "index.lock"));  // an unserialized run is never cleaned after
  command.lock_mode = git::GitLockMode::Serialized;
  EXPECT_TRUE(remove_index_lock_file(command));
  EXPECT_FALSE(fs::exists(separate / "index.lock"));
  EXPECT_TRUE(fs::exists(work / "index.lock"));
  EXPECT_TRUE(remove_index_lock_file(command));  // none left: success
  EXPECT_TRUE(remove_file_async(work / "index.lock"));
  EXPECT_FALSE(fs::exists(work / "index.lock"));
  // Unlike the lock helper, this one reports a file that is already gone as a failure.
  EXPECT_FALSE(remove_file_async(work / "index.lock"));
}

// Only files are deleted: an empty folder in the way stays, and so does the
// index lock when a folder has that name.
TEST(GitHelpers, AFolderIsNeverRemovedAsAFile) {
  tw2::testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / ".git" / "index.lock");
  auto removed = remove_file_async(work / ".git" / "index.lock");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, std::make_error_code(std::errc::is_a_directory));
  git::GitCommand command;
  command.current_dir = work;
  // The lock helper passes the failure on, because something named index.lock is still in place.
  EXPECT_FALSE(remove_index_lock_file(command));
  EXPECT_TRUE(fs::is_directory(work / ".git" / "index.lock"));
}

TEST(GitHelpers, PathsGetTheNestedRepositoryInFront) {
  EXPECT_EQ(prefix_path_lossy(std::string("assets"), "models/chair.fbx"), "assets/models/chair.fbx");
  EXPECT_EQ(prefix_path_lossy(std::string(""), "models/chair.fbx"), "models/chair.fbx");
  EXPECT_EQ(prefix_path_lossy(std::nullopt, "models/chair.fbx"), "models/chair.fbx");
  EXPECT_EQ(prefix_path_lossy(std::string("assets"), ""), "assets");
  // The byte FF is not valid UTF-8, so it comes out as the three bytes of the replacement
  // character U+FFFD.
  EXPECT_EQ(prefix_path_lossy(std::string("a"), "b\xff"), "a/b\xEF\xBF\xBD");
  std::vector<std::string> paths{"x", "y/z"};
  prefix_all_paths_lossy(std::string("lib"), paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"lib/x", "lib/y/z"}));
}

}  // namespace
}  // namespace tw2::file_metadata::git_helpers
