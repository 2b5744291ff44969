/*
 * Checks whether a write to a path would land outside a project folder once symbolic links have
 * been followed. Both tests build real folders in a temporary folder and compare
 * write_leads_outside with an expected answer for each path. The first one also changes the
 * current folder, which belongs to the whole process, so it puts the old one back at its end.
 */
#include "tw2/settings/contained_path.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"

namespace tw2::settings {
namespace {

namespace fs = std::filesystem;

// A program whose current folder was removed under it still answers for
// relative paths, never by throwing: they name nothing, so they are outside.
TEST(WriteLeadsOutside, ARemovedCurrentFolderLeavesRelativePathsOutside) {
  test_support::TempFolder tmp;
  const fs::path root = tmp.path() / "project";
  fs::create_directories(root);
  fs::create_directories(tmp.path() / "gone");
  // Taken before the switch, because the current folder can no longer be asked for once "gone" is
  // removed.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path() / "gone");
  fs::remove(tmp.path() / "gone");
  // A relative root or a relative path is enough to give true; with both absolute, the lost
  // current folder plays no part.
  const struct {
    fs::path root, path;
    bool outside;
  } cases[] = {{root, "a.txt", true}, {"project", root / "a.txt", true}, {root, root / "a.txt", false}};
  for (const auto& c : cases) {
    bool outside = false;
    EXPECT_NO_THROW(outside = write_leads_outside(c.root, c.path)) << c.root << " " << c.path;
    EXPECT_EQ(outside, c.outside) << c.root << " " << c.path;
  }
  EXPECT_NO_THROW(EXPECT_EQ(followed_for_write("a.txt"), std::nullopt));
  fs::current_path(cwd);
}

TEST(WriteLeadsOutside, LinksAreFollowedDanglingOnesToo) {
  test_support::TempFolder tmp;
  const fs::path root = tmp.path() / "project";
  const fs::path outside = tmp.path() / "home";
  fs::create_directories(root / "docs");
  fs::create_directories(outside);
  std::ofstream(outside / ".gitconfig") << "[user]\n";
  std::ofstream(root / "docs" / "shared.ignore") << "build/\n";
  fs::create_symlink(outside / ".gitconfig", root / "to-outside");
  // A relative target is resolved from the folder holding the link, so this one means
  // home/new-file beside "project". Nothing exists there, yet a write through the link would
  // create it outside the root.
  fs::create_symlink("../home/new-file", root / "dangling-outside");
  fs::create_symlink("docs/shared.ignore", root / "to-inside");
  fs::create_symlink(outside, root / ".tw");
  fs::create_symlink("../../home", root / "docs" / "up");
  // Points at itself and so never resolves to a place; the answer expected for it is outside.
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink(root, tmp.path() / "project-link");

  struct Case {
    fs::path path;
    bool outside;
  };
  const Case cases[] = {
      {root / ".gitignore", false},            // missing: written where named
      {root / "docs" / "shared.ignore", false},
      {root / "to-inside", false},
      {root / "docs" / ".." / "x", false},
      {root / "to-outside", true},
      {root / "dangling-outside", true},
      {root / ".tw" / "project.ini", true},    // a linked folder on the way
      {root / "docs" / "up" / "x", true},
      {root / ".." / "x", true},
      {root / "loop", true},
      {tmp.path() / "project-link" / "x", false},  // the root itself through a link
  };
  for (const Case& c : cases) EXPECT_EQ(write_leads_outside(root, c.path), c.outside) << c.path;
  // Here the root is the linked name and the path the real one, so a plain comparison of prefixes
  // would wrongly say outside.
  EXPECT_FALSE(write_leads_outside(tmp.path() / "project-link", root / "docs" / "x"));
}

}  // namespace
}  // namespace tw2::settings
