/*
 * Checks index lookups in path-sorted records and a walk over the ancestors of several paths. The
 * lookups read each record through a function the caller supplies and need the records in plain
 * byte order of that text. The walk yields parents before children and ends with the given paths
 * themselves.
 */
#include "vossel/path/change_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossel/path/ancestor_chain.hpp"

namespace vossel::path::test {
namespace {

struct Rec {
  std::string first;
  std::string second;
  std::uint16_t kind = 0;
};
// Kind 2 is sorted by first, other kinds by second; the record with "a/b" and "x" below therefore
// counts as "a/b".
const auto search_path = [](const Rec& r) -> std::string_view { return r.kind == 2 ? r.first : r.second; };

TEST(ChangeSubtree, BoundsOfTheRecordsBelowADirectory) {
  // Sorted bytewise: '-' (0x2D) < '/' (0x2F) < '0' (0x30).
  const std::vector<Rec> records = {{"", "a"}, {"", "a-b"}, {"a/b", "x", 2}, {"", "a/c"}, {"", "a0"}};
  const std::span<const Rec> span(records);
  // The range is half-open: 2 to 4 covers a/b and a/c, while "a" itself and "a-b" lie before it.
  EXPECT_EQ(change_subtree_start(span, "a", search_path), 2u);
  EXPECT_EQ(change_subtree_end(span, "a", search_path), 4u);
  // Nothing lies below a/c, so both bounds meet at 4, just past a/c itself.
  EXPECT_EQ(change_subtree_start(span, "a/c", search_path), 4u);
  EXPECT_EQ(change_subtree_end(span, "a/c", search_path), 4u);
  EXPECT_EQ(change_subtree_start(span, "b", search_path), 5u);
  EXPECT_EQ(change_subtree_start(std::span<const Rec>(), "a", search_path), 0u);
}

TEST(SortedPathLowerBound, PlainBytewise) {
  const std::vector<Rec> records = {{"a", ""}, {"a/b", ""}, {"b", ""}};
  const auto first = [](const Rec& r) -> std::string_view { return r.first; };
  const std::span<const Rec> span(records);
  EXPECT_EQ(sorted_path_lower_bound(span, "a", first), 0u);
  // An absent text gives its insertion point: a/a goes before a/b at 1, a0 after it at 2, and "c"
  // past the end at 3.
  EXPECT_EQ(sorted_path_lower_bound(span, "a/a", first), 1u);
  EXPECT_EQ(sorted_path_lower_bound(span, "a0", first), 2u);
  EXPECT_EQ(sorted_path_lower_bound(span, "c", first), 3u);
}

std::vector<std::string> drain(AncestorChainIter it) {
  std::vector<std::string> out;
  while (auto p = it.next()) out.emplace_back(path_ref_as_str(*p));
  return out;
}

TEST(AncestorChain, VisitsEachDirectoryOnceTopDown) {
  const std::vector<VosselPath> paths = {vossel_path_value_from_str("a/b/c"), vossel_path_value_from_str("a/b/d")};
  // The shared "a" and "a/b" appear once, and the two leaves come in reverse input order.
  EXPECT_EQ(drain(ancestor_chain_iter(paths)), (std::vector<std::string>{"a", "a/b", "a/b/d", "a/b/c"}));
  const std::vector<VosselPath> single = {vossel_path_value_from_str("x")};
  EXPECT_EQ(drain(ancestor_chain_iter(single)), (std::vector<std::string>{"x"}));
  // Given a base, the walk skips it and the folders above it.
  EXPECT_EQ(drain(ancestor_chain_iter(paths, "a/b")), (std::vector<std::string>{"a/b/d", "a/b/c"}));
  // The root contributes no step of its own, so the walk begins at "y".
  const std::vector<VosselPath> with_root = {empty_vossel_path_value(), vossel_path_value_from_str("y/Z")};
  auto it = ancestor_chain_iter(with_root);
  auto y = it.next();
  ASSERT_TRUE(y);
  EXPECT_EQ(path_entry_as_str(*y), "y");
  auto z = it.next();
  ASSERT_TRUE(z);
  EXPECT_EQ(path_entry_as_str(*z), "y/z");
  EXPECT_FALSE(it.next());
}

}  // namespace
}  // namespace vossel::path::test
