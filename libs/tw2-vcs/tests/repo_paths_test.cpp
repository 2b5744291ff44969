#include "tw2/vcs/repo_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;

TEST(ParseRepositoryIdTest, NormalisesValidIdentifiers) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"sub/mod", "sub/mod"},
      {"sub\\mod", "sub/mod"},
      {"a\\b/c", "a/b/c"},
      {"single", "single"},
      {".hidden/x", ".hidden/x"},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto parsed = parse_repository_id(c.id);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseRepositoryIdTest, RejectsEmptyDotAndDotDotPieces) {
  for (const std::string id : {"/sub", "sub/", "sub//mod", "./sub", "sub/..", "..", ".", "\\sub", "sub\\\\mod"}) {
    SCOPED_TRACE(id);
    const auto parsed = parse_repository_id(id);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().is<vcs_errors::Internal>());
    EXPECT_EQ(parsed.error().display(), "Invalid repository id: " + id) << "shown as received";
  }
}

TEST(PathTextTest, JoinWithSlash) {
  EXPECT_EQ(join_with_slash("sub", "a/b.txt"), "sub/a/b.txt");
  EXPECT_EQ(join_with_slash("", "a/b.txt"), "a/b.txt");
  EXPECT_EQ(join_with_slash("sub", ""), "sub");
  EXPECT_EQ(join_with_slash("", ""), "");
}

TEST(PathTextTest, JoinOptionalPath) {
  EXPECT_EQ(join_optional_path("", "b"), fs::path("b"));
  EXPECT_EQ(join_optional_path("a", ""), fs::path("a"));
  EXPECT_EQ(join_optional_path("a", "b/c"), fs::path("a/b/c"));
  EXPECT_EQ(join_optional_path("a", "/abs"), fs::path("/abs"));
}

TEST(PathTextTest, PathAfterPrefixComparesComponents) {
  struct Case {
    std::string prefix;
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "a/b", "a/b"},
      {"a", "a/b/c", "b/c"},
      {"a/", "a/b", "b"},
      {"a", "a//b", "b"},
      {"/root", "/root/x", "x"},
      {"a", "a", std::nullopt},
      {"a", "ab/c", std::nullopt},
      {"a/b", "a", std::nullopt},
      {"x", "a/b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.path);
    const auto rest = path_after_prefix(c.prefix, c.path);
    ASSERT_EQ(rest.has_value(), c.expected.has_value());
    if (rest) {
      EXPECT_EQ(rest->string(), *c.expected);
    }
  }
}

TEST(PathTextTest, LastPathPartAndCount) {
  EXPECT_EQ(last_path_part("a/b/c.txt"), "c.txt");
  EXPECT_EQ(last_path_part("c.txt"), "c.txt");
  EXPECT_EQ(last_path_part("a/"), "");
  EXPECT_EQ(last_path_part(""), "");
  EXPECT_EQ(count_path_parts(""), 0u);
  EXPECT_EQ(count_path_parts("a"), 1u);
  EXPECT_EQ(count_path_parts("a/b"), 2u);
  EXPECT_EQ(count_path_parts("a/"), 2u);
  EXPECT_EQ(count_path_parts("/a//b"), 4u);
}

TEST(PathTextTest, SelectPathsWithinKeepsInputOrder) {
  const std::vector<fs::path> paths = {"art/a.png", "artwork/b.png", "art", "code\\x.cpp", "code/y.cpp",
                                       std::string("art/\xFF.png"), "docs/readme.md"};
  const std::vector<std::string> folders = {"code", "art"};
  const auto selected = select_paths_within(paths, folders);
  const std::vector<fs::path> expected = {"art/a.png", "art", "code\\x.cpp", "code/y.cpp",
                                          std::string("art/\xFF.png")};
  EXPECT_EQ(selected, expected);
  EXPECT_TRUE(select_paths_within(paths, {}).empty()) << "no folders select nothing";
}

TEST(PathTextTest, ProtectedProjectFolderPathsOnlyForMakeSparse) {
  const std::vector<fs::path> requested = {".tw", "art", ".tw/project.ini", ".twx", ".tw\\cache", "a/.tw"};
  const std::vector<fs::path> expected = {".tw", ".tw/project.ini", ".tw\\cache"};
  EXPECT_EQ(protected_project_folder_paths(SparseActionKind::MakeSparse, requested), expected);
  EXPECT_TRUE(protected_project_folder_paths(SparseActionKind::Other, requested).empty());
}

}  // namespace
}  // namespace tw2::vcs
