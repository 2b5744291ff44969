#include "tw2/settings/contained_path.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"

namespace tw2::settings {
namespace {

namespace fs = std::filesystem;

TEST(WriteLeadsOutside, LinksAreFollowedDanglingOnesToo) {
  test_support::TempFolder tmp;
  const fs::path root = tmp.path() / "project";
  const fs::path outside = tmp.path() / "home";
  fs::create_directories(root / "docs");
  fs::create_directories(outside);
  std::ofstream(outside / ".gitconfig") << "[user]\n";
  std::ofstream(root / "docs" / "shared.ignore") << "build/\n";
  fs::create_symlink(outside / ".gitconfig", root / "to-outside");
  fs::create_symlink("../home/new-file", root / "dangling-outside");
  fs::create_symlink("docs/shared.ignore", root / "to-inside");
  fs::create_symlink(outside, root / ".tw");
  fs::create_symlink("../../home", root / "docs" / "up");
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
  EXPECT_FALSE(write_leads_outside(tmp.path() / "project-link", root / "docs" / "x"));
}

}  // namespace
}  // namespace tw2::settings
