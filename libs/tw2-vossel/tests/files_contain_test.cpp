/*
 * Checks which paths contain_in_root accepts below a root folder and what full path it returns for
 * them. A real tree with links that lead outside, stay inside, dangle or loop is built first, then
 * a table of paths is run against it. The intended use matters, because writing follows a link
 * while removing acts on the link itself.
 */
#include "tw2/vossel/files_contain.hpp"

#include <gtest/gtest.h>

#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;

TEST(ContainInRoot, RefusesWhatLeavesTheRootAndKeepsWhatStaysBelowIt) {
  ::vossel::testing::TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  // The folder link makes "escape/file.txt" look as if it were below the root although it lies
  // outside.
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_symlink(outside / "file.txt", root / "file-link");
  ::vossel::testing::write_file(outside / "file.txt", "x");
  // Dangling: a write would create the target.
  fs::create_symlink(outside / "new.txt", root / "dangling-out");
  // A relative target counts from the folder of the link, so a write through it ends at
  // sub/made.txt below the root and is allowed.
  fs::create_symlink("sub/made.txt", root / "dangling-in");
  // Points to itself, so following it never reaches a file, and a write has to be refused.
  fs::create_symlink("loop", root / "loop");

  struct Row {
    std::string path;
    ContainUse use;
    std::optional<fs::path> expected;  // none: refused
  };
  // The root itself, given as "" or ".", is refused for removal. Dots are resolved before the
  // comparison: "sub/../../outside" climbs one level out and fails, while "sub/./b.txt" becomes
  // sub/b.txt. Absolute paths are accepted if they lie below the root.
  const Row rows[] = {
      {"sub/a.txt", ContainUse::Write, root / "sub/a.txt"},
      {"sub/./b.txt", ContainUse::Remove, root / "sub/b.txt"},
      {(root / "sub/c.txt").string(), ContainUse::Write, root / "sub/c.txt"},
      {"sub/", ContainUse::Remove, root / "sub"},
      {"new/deep/d.txt", ContainUse::Write, root / "new/deep/d.txt"},
      {"", ContainUse::Remove, std::nullopt},
      {".", ContainUse::Remove, std::nullopt},
      {"../outside/file.txt", ContainUse::Write, std::nullopt},
      {"sub/../../outside", ContainUse::Remove, std::nullopt},
      {(outside / "file.txt").string(), ContainUse::Write, std::nullopt},
      {(root.string() + "/../outside"), ContainUse::Remove, std::nullopt},
      {"escape/file.txt", ContainUse::Write, std::nullopt},
      {"escape/file.txt", ContainUse::Remove, std::nullopt},
      // The link itself may be removed; writing through it may not.
      {"escape", ContainUse::Remove, root / "escape"},
      {"file-link", ContainUse::Remove, root / "file-link"},
      {"file-link", ContainUse::Write, std::nullopt},
      {"dangling-out", ContainUse::Write, std::nullopt},
      {"dangling-out", ContainUse::Remove, root / "dangling-out"},
      {"dangling-in", ContainUse::Write, root / "sub/made.txt"},
      {"loop", ContainUse::Write, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto contained = contain_in_root(root, row.path, row.use);
    if (row.expected) {
      ASSERT_TRUE(contained) << row.path << ": " << contained.error();
      EXPECT_EQ(*contained, *row.expected) << row.path;
    } else {
      EXPECT_FALSE(contained) << row.path << " → " << contained.value_or("");
    }
  }
}

}  // namespace
}  // namespace tw2::vossel
