/*
 * The table checks whether a path lies in a folder, comparing whole components after both sides
 * are made absolute and normalised. The folder itself counts as inside.
 */
#include "vossel/path/path_is_inside.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossel::path::test {
namespace {

// A relative path is placed below the current folder first: "../b" from "/work/repo" becomes
// "/work/b", which is outside, and "out.txt" from "/work" becomes "/work/out.txt", which is beside
// the folder and not in it. A relative folder is resolved the same way, so "repo/x" is inside
// "repo".
TEST(PathIsInside, ComparesNormalisedComponentsBelowTheFolder) {
  struct Case {
    const char* path;
    const char* directory;
    // With nullopt no current folder is passed, and the failure message prints "(process)" in its
    // place.
    std::optional<std::string_view> current_dir;
    bool inside;
  };
  const Case cases[] = {
      {"", "/repo", std::nullopt, true},
      {".", "/repo", std::nullopt, true},
      {"/repo", "/repo", std::nullopt, true},
      {"/repo/", "/repo", std::nullopt, true},
      {"/repo/a/b.txt", "/repo", std::nullopt, true},
      {"/repo/.vossel/x", "/repo", std::nullopt, true},
      {"/REPO/A.txt", "/repo", std::nullopt, true},           // the folder's letters in any ASCII case
      {"/repo//a/./b", "/repo/", std::nullopt, true},
      {"/repository/a", "/repo", std::nullopt, false},         // a longer name is another folder
      {"/repo/../other/a", "/repo", std::nullopt, false},      // normalised before the match
      {"/tmp/out.txt", "/repo", std::nullopt, false},
      {"/", "/repo", std::nullopt, false},
      {"a/b", "/work/repo", "/work/repo", true},               // relative: against the current folder given
      {"../b", "/work/repo", "/work/repo", false},
      {"out.txt", "/work/repo", "/work", false},
      {"repo/x", "repo", "/work", true},
      {"a", "/work", "relative/base", false},                  // no absolute form: false
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_is_inside(c.path, c.directory, c.current_dir), c.inside)
        << "'" << c.path << "' in '" << c.directory << "' from " << std::string(c.current_dir.value_or("(process)"));
}

}  // namespace
}  // namespace vossel::path::test
