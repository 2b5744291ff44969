/*
 * Tests how paths are sorted against a list of scope roots, how paths inside such scopes are
 * filtered out, and how layer targets are parsed from text. Matching works on whole path
 * components, so ab is not inside a.
 */
#include "vossel/reset/scope_match.hpp"

#include <gtest/gtest.h>

namespace vossel::reset {
namespace {

struct MatchCase {
  std::string path;
  std::vector<std::string> roots;
  int kind;  // 0 inside, 1 contains, 2 outside
  std::vector<std::size_t> indexes;  // inside: {index}
  std::string rest;
};

TEST(ScopeMatch, ClassifiesPathsAgainstRoots) {
  // Contains is the reverse of inside: a lies above a/x and a/y/z, so it reports the indexes of
  // both, 0 and 2, and skips b.
  const std::vector<MatchCase> cases = {
      {"a/b", {"a", "a/b"}, 0, {0}, "b"},  // first matching root wins, not the deepest
      {"a/b", {"", "a/b"}, 0, {1}, ""},    // empty roots never match
      {"ab", {"a"}, 2, {}, ""},
      {"a", {"a/x", "b", "a/y/z"}, 1, {0, 2}, ""},
      {"", {"x"}, 1, {0}, ""},
      {"", {}, 2, {}, ""},
      {"a", {}, 2, {}, ""},
      {"A/b", {"a"}, 2, {}, ""},  // no case folding
      {"a/b/c", {"a/b"}, 0, {0}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = match_path_against_scopes(c.path, c.roots);
    // The kind numbers stand for positions in the result variant, so reordering its alternatives
    // breaks this table.
    ASSERT_EQ(static_cast<int>(got.index()), c.kind);
    if (const auto* inside = std::get_if<ScopeInside>(&got)) {
      EXPECT_EQ(inside->index, c.indexes.at(0));
      EXPECT_EQ(path::path_ref_as_str(inside->rest), c.rest);
    }
    if (const auto* contains = std::get_if<ScopeContains>(&got)) {
      EXPECT_EQ(contains->indexes, c.indexes);
    }
  }
}

TEST(ScopeMatch, FiltersPathsInsideScopes) {
  // The scope is relative to /w and drops both /w/layer and the file below it. /elsewhere/x goes
  // too, being outside /w, while /w itself stays as the empty path.
  const auto kept = filter_paths_outside_scopes(
      {"/w/layer/f.txt", "/w/layer", "/w/other/f.txt", "/w", "/elsewhere/x"}, "/w", {"layer"});
  std::vector<std::string> texts;
  for (const auto& p : kept) texts.emplace_back(path::path_ref_as_str(p));
  EXPECT_EQ(texts, (std::vector<std::string>{"other/f.txt", ""}));
}

TEST(ScopeMatch, LayerTargetParsingStopsAtTheFirstBadText) {
  auto good = parse_layer_target_paths({"a/b", "c"});
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ(path::path_ref_as_str((*good)[0]), "a/b");

  auto bad = parse_layer_target_paths({"ok", "C:/abs", "a/../b"});
  ASSERT_FALSE(bad);
  const std::string debug = bad.error().debug();
  EXPECT_NE(debug.find("Invalid layer target path C:/abs"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("a/../b"), std::string::npos) << debug;
}

}  // namespace
}  // namespace vossel::reset
