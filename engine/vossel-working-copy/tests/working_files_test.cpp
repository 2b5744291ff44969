/*
 * Tests removing a tree while sparing engine folders, using real files in a temporary folder. Each
 * test builds a tree, runs the removal through a native operation, and checks what is left on disk
 * and whether the operation is marked as modified.
 */
#include "vossel/working_copy/fs/working_files.hpp"

#include <gtest/gtest.h>

#include "revision_test_support.hpp"

namespace vossel::working_copy::test {
namespace {


// Engine names also match in other letter case, with a trailing dot or space, and as the short
// alias "VOSSEL~1". A spared folder keeps its contents, and its parents stay because they hold it.
TEST(RemoveTreeKeepingEngineFolders, KeepsEngineFoldersAndWhatHoldsThem) {
  TempDir dir;
  fs::create_directories(dir / "top/.vossel/data");
  write_file(dir / "top/.vossel/data/f", "x");
  fs::create_directories(dir / "top/nested/.VOSSEL");
  fs::create_directories(dir / "top/dotted/.kvt.");
  fs::create_directories(dir / "top/spaced/.kvt ");
  fs::create_directories(dir / "top/alias/VOSSEL~1");
  // The near miss: one extra letter makes this an ordinary name, so it goes along with its parent.
  fs::create_directories(dir / "top/gone/.kvtx");
  write_file(dir / "top/file", "x");
  write_file(dir / "top/nested/file", "x");
  auto op = FilesystemOperation::native(dir.path());
  ASSERT_TRUE(run_await(provider_remove_tree_keeping_engine_folders(op, VosselPath::from_display("top"))).has_value());
  EXPECT_TRUE(op->modified.load());
  EXPECT_EQ(tree_listing(dir / "top"),
            (std::vector<std::string>{".vossel", ".vossel/data", ".vossel/data/f", "alias", "alias/VOSSEL~1",
                                      "dotted", "dotted/.kvt.", "nested", "nested/.VOSSEL", "spaced",
                                      "spaced/.kvt "}));
}

TEST(RemoveTreeKeepingEngineFolders, RemovesPlainTreesAndFilesButNothingInADryRun) {
  TempDir dir;
  fs::create_directories(dir / "plain/a/b");
  write_file(dir / "plain/a/b/f", "x");
  write_file(dir / "file", "x");
  auto dry = FilesystemOperation::native(dir.path(), true);
  ASSERT_TRUE(run_await(provider_remove_tree_keeping_engine_folders(dry, VosselPath::from_display("plain"))));
  EXPECT_TRUE(fs::exists(dir / "plain/a/b/f"));
  EXPECT_FALSE(dry->modified.load());

  auto op = FilesystemOperation::native(dir.path());
  ASSERT_TRUE(run_await(provider_remove_tree_keeping_engine_folders(op, VosselPath::from_display("plain"))));
  ASSERT_TRUE(run_await(provider_remove_tree_keeping_engine_folders(op, VosselPath::from_display("file"))));
  // Removing a path that does not exist counts as success.
  ASSERT_TRUE(run_await(provider_remove_tree_keeping_engine_folders(op, VosselPath::from_display("missing"))));
  EXPECT_TRUE(tree_listing(dir.path()).empty());
}

}  // namespace
}  // namespace vossel::working_copy::test
