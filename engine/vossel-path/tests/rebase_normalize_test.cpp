/*
 * These tests move paths from one folder to another and reduce lists of paths to a minimal form.
 * Some helpers compare exact bytes and others ignore case, so each test mixes spellings to fix
 * which rule applies. Change records go through an accessor type, so the rebasing templates can
 * work on a record type declared here. The root is an empty path and has a special meaning in
 * several results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossel/path/normalize_paths.hpp"
#include "vossel/path/rebase.hpp"

namespace vossel::path::test {
namespace {

VosselPath P(std::string_view text) { return vossel_path_value_from_str(text); }

// Copies the display spellings into strings of their own, so a result can be compared after the
// temporary list it came from is gone.
std::vector<std::string> texts(const std::vector<VosselPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(path_ref_as_str(p));
  return out;
}

// The pair holds the original path and the moved one. The prefix must match byte for byte, so
// "A/b" is not below "a", and the new base keeps its own spelling while its key is folded. Moving
// onto the root leaves no leading slash: "lib/x/y" becomes "x/y".
TEST(RebasePathBelowPrefix, Cases) {
  EXPECT_FALSE(rebase_path_below_prefix(P("a"), P("base"), P("ab")));
  auto r = rebase_path_below_prefix(P("a"), P("Base"), P("a/B"));
  ASSERT_TRUE(r);
  EXPECT_EQ(path_ref_as_str(r->first), "a/B");
  EXPECT_EQ(path_ref_as_str(r->second), "Base/B");
  EXPECT_EQ(path_entry_as_str(r->second), "base/b");
  EXPECT_FALSE(rebase_path_below_prefix(P("a"), P("base"), P("A/b"))) << "exact bytes";
  auto onto_root = rebase_path_below_prefix(P("lib"), empty_vossel_path_value(), P("lib/x/y"));
  ASSERT_TRUE(onto_root);
  EXPECT_EQ(path_ref_as_str(onto_root->second), "x/y");
  const std::vector<VosselPath> list = {P("q"), P("a/1"), P("a/2")};
  // The search follows list order and skips paths outside the prefix: "q" is passed over and "a/1"
  // wins over "a/2".
  auto first = find_first_rebased_path(list, P("a"), P("z"));
  ASSERT_TRUE(first);
  EXPECT_EQ(path_ref_as_str(first->second), "z/1");
}

// Here the first value is the path relative to the old prefix, not the original path. Case is
// ignored only for the prefix test; the rest keeps its spelling.
TEST(RelativizeAndRebase, PrefixTestIgnoresCase) {
  auto r = relativize_and_rebase(P("Lib"), P("base"), P("LIB/Src/a.c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(path_ref_as_str(r->first), "Src/a.c");
  EXPECT_EQ(path_ref_as_str(r->second), "base/Src/a.c");
  EXPECT_FALSE(relativize_and_rebase(P("lib"), P("base"), P("libs/a")));
}

struct Change {
  VosselPath first;
  VosselPath second;
  std::uint16_t kind = 0;
  // No accessor covers this field, so finding it intact in a result shows that the whole record
  // was carried over.
  int payload = 0;
};
// Both const and mutable access are provided: the input records are read through a const span,
// while the output records have their paths replaced.
struct ChangeAccess {
  static VosselPath& first(Change& c) { return c.first; }
  static VosselPath& second(Change& c) { return c.second; }
  static const VosselPath& first(const Change& c) { return c.first; }
  static const VosselPath& second(const Change& c) { return c.second; }
  static std::uint16_t kind(const Change& c) { return c.kind; }
};

// The kind decides which path is tested against the search folder. Kind 0 looks at the second
// path, so "sub/e" to "other/f" is dropped although its first path is inside; kind 2 looks at the
// first, so "sub/c" is kept.
TEST(RebaseChangeRecords, KeepsSelectedAndMovesBothPaths) {
  const std::vector<Change> changes = {
      {P("sub/a"), P("sub/b"), 0, 1},   // kept: search path is the second
      {P("sub/c"), P("other/d"), 2, 2}, // kept: kind 2 searches the first; second outside the old root
      {P("sub/e"), P("other/f"), 0, 3}, // dropped
      {empty_vossel_path_value(), P("sub/g"), 3, 4},  // kind 3 with an empty first path
  };
  auto out = rebase_change_records<ChangeAccess>(std::span<const Change>(changes), P("sub"), P("sub"), P("lnk"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(path_ref_as_str(out[0].first), "lnk/a");
  EXPECT_EQ(path_ref_as_str(out[0].second), "lnk/b");
  EXPECT_EQ(out[0].payload, 1);
  EXPECT_EQ(path_ref_as_str(out[1].first), "lnk/c");
  // A path of a kept record that lies outside the old root cannot be moved, so it becomes the root
  // path.
  EXPECT_TRUE(out[1].second.is_root());
  EXPECT_EQ(out[1].payload, 2);
  EXPECT_TRUE(out[2].first.is_root());
  EXPECT_EQ(path_ref_as_str(out[2].second), "lnk/g");

  const std::vector<std::pair<Change, Change>> pairs = {{changes[2], changes[0]}, {changes[0], changes[2]}};
  // The callback picks one record from each pair. The first pair yields the kept record with
  // payload 1, the second yields the dropped one.
  auto paired = rebase_change_record_pairs<ChangeAccess>(std::span<const std::pair<Change, Change>>(pairs), P("sub"),
                                                         P("sub"), P("lnk"), [](const auto& p) { return p.second; });
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].payload, 1);
}

// A path below another in the set is removed, ignoring case, so "a" covers "A/b". If the root is
// in the set, the result is empty. Siblings whose folder is spelled in two ways take one spelling,
// so "docs/y" comes out as "Docs/y".
TEST(NormalizePathSet, Cases) {
  EXPECT_EQ(texts(normalize_path_set({P("a"), P("A/b"), P("a/c"), P("b")})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(normalize_path_set({P("Docs/x"), P("docs/y")})), (std::vector<std::string>{"Docs/x", "Docs/y"}));
  EXPECT_TRUE(normalize_path_set({P("a"), empty_vossel_path_value(), P("b")}).empty());
  EXPECT_EQ(texts(normalize_path_set({P("a-b"), P("a/b"), P("a"), P("a.b")})),
            (std::vector<std::string>{"a", "a-b", "a.b"}));
  const auto respelled = normalize_path_set({P("docs/y"), P("DOCS/x/1")});
  ASSERT_EQ(respelled.size(), 2u);
  // Respelling the folder changes the display text only; the key stays folded, and it also sets
  // the order, with "docs/x/1" first.
  EXPECT_EQ(path_entry_as_str(respelled[1]), "docs/y");
}

// Each list is sorted, freed of duplicates and returned with its index. A list holding the root
// shrinks to the root alone, while an empty list stays empty, so the two remain distinct here.
TEST(NormalizePathLists, UniqueOrRoot) {
  auto out = normalize_path_lists({{P("b"), P("a"), P("b")}, {P("x"), empty_vossel_path_value()}, {}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, 0u);
  EXPECT_EQ(texts(out[0].second), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out[1].first, 1u);
  EXPECT_EQ(texts(out[1].second), (std::vector<std::string>{""}));
  EXPECT_TRUE(out[2].second.empty());
}

}  // namespace
}  // namespace vossel::path::test
