/*
 * These tests cover path helpers that work on plain text, without folding letters or touching a
 * disk. They share one rule: a match ends at a slash or at the end of the text, so "ab" is never
 * taken to be below "a".
 */
#include "vossel/path/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vossel::path::test {
namespace {

// The two functions disagree on an empty prefix: "a" does not have it as a folder prefix, yet
// stripping it returns "a" unchanged.
TEST(PathText, DirPrefixAndStrip) {
  struct Case {
    std::string_view path;
    std::string_view prefix;
    bool has;
    // An empty rest means the path equals the prefix; nullopt means it is not below it.
    std::optional<std::string_view> rest;
  };
  const Case cases[] = {
      {"a/b", "a/b", true, ""},         {"a/b/c", "a/b", true, "c"},   {"a/bc", "a/b", false, std::nullopt},
      {"a", "a/b", false, std::nullopt}, {"", "", true, ""},            {"a", "", false, "a"},
      {"ab/c", "a", false, std::nullopt}, {"a/b/c", "a", true, "b/c"}, {"/x", "", true, "/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vossel_path_has_dir_prefix(c.path, c.prefix), c.has) << c.path << " | " << c.prefix;
    EXPECT_EQ(vossel_path_strip_dir_prefix(c.path, c.prefix), c.rest) << c.path << " | " << c.prefix;
  }
}

// A text without a slash has no parent, which is nullopt, while "/a" has its slash at position 0
// and so an empty parent. The "or empty" form merges the two cases. After a final slash the file
// name is empty.
TEST(PathText, ParentFileNameAndParentComponent) {
  EXPECT_EQ(vossel_path_parent("a/b/c"), "a/b");
  EXPECT_EQ(vossel_path_parent("a"), std::nullopt);
  EXPECT_EQ(vossel_path_parent("/a"), "");
  const std::pair<std::string_view, std::string_view> or_empty[] = {
      {"a/b/c", "a/b"}, {"a/", "a"}, {"a", ""}, {"/a", ""}, {"", ""}};
  for (auto [in, out] : or_empty) EXPECT_EQ(vossel_path_parent_or_empty(in), out) << in;
  const std::pair<std::string_view, std::string_view> names[] = {{"a/b.txt", "b.txt"}, {"b.txt", "b.txt"},
                                                                 {"a/", ""}, {"", ""}};
  for (auto [in, out] : names) EXPECT_EQ(vossel_path_file_name(in), out) << in;
  EXPECT_TRUE(vossel_path_has_parent_component(".."));
  EXPECT_TRUE(vossel_path_has_parent_component("a/../b"));
  EXPECT_FALSE(vossel_path_has_parent_component("a/..b"));
  EXPECT_FALSE(vossel_path_has_parent_component("..."));
}

// Overlap holds in both directions, and the empty path, being the root, overlaps everything.
TEST(PathText, OverlapAndJoin) {
  EXPECT_TRUE(vossel_paths_overlap("", "x"));
  EXPECT_TRUE(vossel_paths_overlap("a/b", "a"));
  EXPECT_TRUE(vossel_paths_overlap("a", "a/b"));
  EXPECT_FALSE(vossel_paths_overlap("a/b", "a/c"));
  EXPECT_FALSE(vossel_paths_overlap("ab", "a"));
}

// An empty part adds no separator, and a slash left at the joint is dropped: "a/" with "" gives
// "a".
TEST(PathText, JoinPutsExactlyOneSeparatorBetweenNonEmptyParts) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  };
  for (const Case& c : {Case{"a/", "/b", "a/b"}, Case{"a", "b", "a/b"}, Case{"a/", "", "a"}, Case{"a", "", "a"},
                        Case{"", "/b", "b"}, Case{"", "b", "b"}, Case{"", "", ""},
                        Case{"a/b/", "c/d", "a/b/c/d"}}) {
    EXPECT_EQ(join_vossel_paths(c.base, c.relative), c.joined) << '"' << c.base << "\" + \"" << c.relative << '"';
  }
}

// In plain byte order '-' and '.' come before '/', which would put "a-b" and "a.b" between "a" and
// "a/b". The path order ranks the slash lowest, so a folder's contents stay together.
TEST(PathText, PathOrderPutsChildrenRightAfterTheirParent) {
  std::vector<std::string_view> texts = {"a.b", "a/c", "a-b", "a", "a/b"};
  std::sort(texts.begin(), texts.end(), [](auto x, auto y) { return compare_path_order(x, y) < 0; });
  const std::vector<std::string_view> expected = {"a", "a/b", "a/c", "a-b", "a.b"};
  EXPECT_EQ(texts, expected);
}

// Components count only when whole: "a/b" and "a/bc" share four bytes of text less one, but just
// the component "a".
TEST(PathText, CountCommonComponents) {
  EXPECT_EQ(count_common_components("a/b/c", "a/b/d"), 2u);
  EXPECT_EQ(count_common_components("a/b", "a/bc"), 1u);
  EXPECT_EQ(count_common_components("x", "y"), 0u);
  EXPECT_EQ(count_common_components("a/b", "a/b"), 2u);
}

}  // namespace
}  // namespace vossel::path::test
