/*
 * Checks that both texts are read back correctly, that directory prefixes match only at
 * separators, and that a damaged range aborts instead of returning a view.
 */
#include "vossel/revision/vossel_path.hpp"

#include <gtest/gtest.h>

namespace vossel::revision::test {
namespace {

TEST(VosselPath, TextsAndFolding) {
  VosselPath path = VosselPath::from_display("Docs/ReadMe.md");
  EXPECT_EQ(path_ref_as_str(path), "Docs/ReadMe.md");
  EXPECT_EQ(path_entry_as_str(path), "docs/readme.md");
  EXPECT_FALSE(path.is_root());
  // There is no pair behind this value, so both reads depend on the fallback to an empty text.
  VosselPath root;
  EXPECT_TRUE(root.is_root());
  EXPECT_EQ(path_ref_as_str(root), "");
  EXPECT_EQ(path_entry_as_str(root), "");
}

TEST(VosselPathStripDirPrefix, Cases) {
  struct Case {
    std::string_view path;
    std::string_view directory;
    std::optional<std::string_view> rest;
  };
  // An empty rest means the path is the directory itself, which differs from nullopt, no match.
  const Case cases[] = {
      {"a/b/c", "", "a/b/c"}, {"", "", ""},           {"a/b", "a/b", ""},         {"a/b/c", "a/b", "c"},
      {"a/bc", "a/b", std::nullopt}, {"a", "a/b", std::nullopt}, {"b/a", "a", std::nullopt},
      {"a/b/c/d", "a", "b/c/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vossel_path_strip_dir_prefix(c.path, c.directory), c.rest) << c.path << " below " << c.directory;
  }
}

TEST(VosselPathDeathTest, BrokenRangesEndTheProcess) {
  // This style runs the dying statement in a freshly started test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VosselPath past_end = VosselPath::from_display("abc");
  // The text has 3 bytes, so an end of 9 lies outside it.
  past_end.display_end = 9;
  EXPECT_DEATH(path_ref_as_str(past_end), "not a character range");
  // Five bytes: a two-byte character, "t", and the two-byte character again. Offset 1 falls on a
  // continuation byte.
  VosselPath mid_char = VosselPath::from_display("\xc3\xa9t\xc3\xa9");
  mid_char.key_start = 1;  // inside the first character
  EXPECT_DEATH(path_entry_as_str(mid_char), "not a character range");
}

}  // namespace
}  // namespace vossel::revision::test
