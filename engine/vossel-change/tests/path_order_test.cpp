/*
 * Checks how changes are sorted, searched and indexed by path. Small builders make changes that
 * hold little more than paths, flags and a node id, so no store or state tree is needed. Sorting
 * is tested both on the list itself and on an index of positions into it, then the searches that
 * rely on such an order, the index of folder moves that change only letter case, the marking of
 * used entries, and filters on an index. Searches return a found flag with a position, which for a
 * miss is the place to insert.
 */
#include "vossel/change/path_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_builder.hpp"

namespace vossel::change::path_order_test {
namespace {

using namespace vossel::state;

constexpr std::uint16_t kFile = node_flags::File;
constexpr std::uint16_t kDir = 0;

// The node id only has to differ from INVALID_NODE; its value plays no part in the expected
// results.
NodeChangeState at(const char* path, std::uint16_t flags = kFile, NodeId node = 7) {
  NodeChangeState s;
  s.flags = flags;
  s.mapping.node = node;
  s.mapping.path = PathValue::from_display(path);
  return s;
}
// The empty side of an addition or a delete: no path and no node.
NodeChangeState nowhere() { return at("", 0, INVALID_NODE); }

// Both sides have the same path, so this change has no previous path.
NodeChange keep(const char* path) { return test::make_test_change(change_action::Keep, at(path), at(path)); }
NodeChange add(const char* path) { return test::make_test_change(change_action::Add, nowhere(), at(path)); }
NodeChange remove(const char* path) { return test::make_test_change(change_action::Delete, at(path), nowhere()); }
NodeChange move(const char* from, const char* to, std::uint16_t flags = kFile) {
  return test::make_test_change(change_action::Move, at(from, flags), at(to, flags));
}

std::vector<std::string> displays(const ChangeList& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.emplace_back(change_current_display(c));
  return out;
}
// The index holds positions in the list it was built for, so changes must be that list in its
// unsorted order.
std::vector<std::string> displays(const IndexList& index, const ChangeList& changes) {
  std::vector<std::string> out;
  for (std::size_t i : index) out.emplace_back(change_current_display(changes[i]));
  return out;
}

TEST(PathOrderTest, SortsByKeyAndByPreviousText) {
  struct Case {
    const char* what;
    ChangeList changes;
    bool by_previous;
    std::vector<std::string> expected;
  };
  // Expected orders follow byte values: '/' is just below '0', so a/b precedes a0. By key, A, b
  // and C compare as a, b and c; by display text C would come before b. By previous text, the move
  // from b (now x) precedes the move from z (now a).
  const Case cases[] = {
      {"a prefix sorts first; '/' is below digits", {keep("ab"), keep("a0"), keep("a/b"), keep("a")}, false,
       {"a", "a/b", "a0", "ab"}},
      {"by key text, not display text", {keep("b"), keep("C"), keep("A")}, false, {"A", "b", "C"}},
      {"a delete sorts by its from path", {keep("m"), remove("b"), add("z")}, false, {"b", "m", "z"}},
      {"changes without a previous path first", {move("z", "a"), keep("y"), move("b", "x"), add("c")}, true,
       {"y", "c", "x", "a"}},
  };
  for (const auto& c : cases) {
    ChangeList changes = c.changes;
    IndexList index = identity_index(changes.size());
    if (c.by_previous) {
      // The index is sorted first, while the list still has its original order. After the list was
      // sorted, the index would describe positions in the wrong order for c.changes.
      sort_index_by_previous_text(index, changes);
      sort_changes_by_previous_text(changes);
    } else {
      sort_index_by_current_key(index, changes);
      sort_changes_by_current_key(changes);
    }
    if (c.by_previous) {
      // Equal (empty) keys keep no fixed order: compare only what is fixed.
      EXPECT_EQ(displays(changes)[2], c.expected[2]) << c.what;
      EXPECT_EQ(displays(changes)[3], c.expected[3]) << c.what;
      EXPECT_EQ(displays(index, c.changes)[2], c.expected[2]) << c.what;
      EXPECT_EQ(displays(index, c.changes)[3], c.expected[3]) << c.what;
    } else {
      EXPECT_EQ(displays(changes), c.expected) << c.what;
      EXPECT_EQ(displays(index, c.changes), c.expected) << c.what;
    }
  }
}

TEST(PathOrderTest, LongListsSortLikeShortOnes) {
  // Above the insertion-sort threshold the order must be the same.
  ChangeList changes;
  std::vector<std::string> expected;
  // 64 changes in falling order, so the sort has real work to do.
  for (int i = 63; i >= 0; --i) changes.push_back(keep(("p/" + std::to_string(i)).c_str()));
  for (const auto& c : changes) expected.emplace_back(change_current_display(c));
  // A plain string sort can serve as the reference because all names are lower case, which makes
  // key and display text equal. The order is textual: p/10 comes before p/2.
  std::sort(expected.begin(), expected.end());
  sort_changes_by_current_key(changes);
  EXPECT_EQ(displays(changes), expected);
}

TEST(PathOrderTest, FindsChangesByPathOrReportsTheInsertPosition) {
  // The searches need a list sorted by the text they compare. The delete takes part with its from
  // path, a/b.
  const ChangeList sorted = {keep("a"), remove("a/b"), keep("a0"), keep("c")};
  struct Case {
    // A reference, so the lists must outlive the table; both are locals declared before it.
    const ChangeList& changes;
    const char* text;
    PathSearch expected;
  };
  const ChangeList empty;
  // On a miss the position keeps the list sorted: b belongs between a0 and c, so 3, and z goes to
  // the end, 4. The text search respects case: A is below a and misses at 0.
  const Case cases[] = {
      {empty, "a", {false, 0}},      {sorted, "a", {true, 0}},      {sorted, "a/b", {true, 1}},
      {sorted, "a/a", {false, 1}},   {sorted, "b", {false, 3}},     {sorted, "z", {false, 4}},
      {sorted, "", {false, 0}},      {sorted, "A", {false, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_change_by_path(c.changes, c.text), c.expected) << c.text;

  const ChangeList by_key = {keep("Docs"), keep("readme")};
  // The key search folds the stored paths but takes its argument as it is. "docs" hits Docs at 0,
  // while "Docs" compares below the key docs and misses at 0, so callers must pass a key.
  EXPECT_EQ(find_change_by_key(by_key, "docs"), (PathSearch{true, 0}));
  EXPECT_EQ(find_change_by_key(by_key, "Docs"), (PathSearch{false, 0}));
}

TEST(PathOrderTest, IndexesOnlyCaseOnlyFolderMoves) {
  const ChangeList changes = {
      move("Zed", "zed", kDir),   // 0: indexed
      move("A", "a", kFile),      // 1: a file
      move("B", "c", kDir),       // 2: not only letter case
      keep("Docs"),               // 3: not a move
      move("Docs", "docs", kDir), // 4: indexed
      move("", "e", kDir),        // 5: no from path
  };
  const CaseMoveIndex index = index_case_moved_directories(changes);
  // Must stop the test on failure, since the entries are read by position below.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].position, 4u);  // sorted by key: docs before zed
  EXPECT_EQ(index[1].position, 0u);
  EXPECT_EQ(index[0].used, 0);

  auto hit = lookup_case_move(changes, index, "zed");
  ASSERT_TRUE(hit);
  // The hit points into the change list itself, so the list has to outlive it.
  EXPECT_EQ(hit->change, &changes[0]);
  EXPECT_FALSE(hit->used);
  EXPECT_FALSE(lookup_case_move(changes, index, "a"));
  // The position is one in the index, not in the change list: e would go between docs and zed.
  EXPECT_EQ(find_case_move(changes, index, "e"), (PathSearch{false, 1}));
}

TEST(PathOrderTest, MarksUsedMovesAndMatchedChanges) {
  // Two changes share the key "foo"; only the indexed one may be marked.
  const ChangeList changes = {move("Foo", "foo", kDir), keep("FOO"), keep("bar")};
  CaseMoveIndex index = index_case_moved_directories(changes);
  ASSERT_EQ(index.size(), 1u);

  // The rows share one index and run in order. Change 0 has to be last, because its mark stays set
  // and would spoil the zeros expected before it.
  struct Case {
    std::size_t i;
    PathSearch search;
    std::uint8_t used_after;
  };
  const Case cases[] = {
      {1, {true, 0}, 0},   // found, but the entry belongs to change 0
      {2, {false, 0}, 0},  // "bar" sorts before "foo"
      {0, {true, 0}, 1},
  };
  for (const auto& c : cases) {
    // The search result comes back even when nothing is marked, so a found flag alone does not
    // mean the entry was used.
    EXPECT_EQ(mark_case_move_used(changes, index, c.i), c.search) << c.i;
    EXPECT_EQ(index[0].used, c.used_after) << c.i;
  }

  const ChangeList reference = {keep("FOO"), keep("bar/x"), keep("foo")};  // by display text
  // One mark per reference change, all false at first.
  MarkVector marks(reference.size());
  // This search goes by display text: FOO matches slot 0 and not foo in slot 2. The bar that
  // follows misses at 1, before bar/x, and marks nothing.
  EXPECT_EQ(mark_matched_change(changes, 1, reference, marks), (PathSearch{true, 0}));
  EXPECT_EQ(mark_matched_change(changes, 2, reference, marks), (PathSearch{false, 1}));
  EXPECT_EQ(marks, (MarkVector{true, false, false}));
}

TEST(PathOrderTest, RetainsIndexEntriesThatPassAFilter) {
  const ChangeList changes = {keep("a"), move("b", "c"), test::make_test_change(change_action::Keep, at("d"), at("e")),
                              add("f")};
  IndexList moved = identity_index(changes.size());
  retain_index(moved, changes, change_has_previous_path);
  // Filtering keeps the order of the remaining positions. The move from b to c and the keep from d
  // to e have a previous path; the next filter, run on this shortened index, drops the move.
  EXPECT_EQ(moved, (IndexList{1, 2}));
  retain_index(moved, changes, is_keep_with_previous_path);
  EXPECT_EQ(moved, (IndexList{2}));
  EXPECT_TRUE(identity_index(0).empty());
}

}  // namespace
}  // namespace vossel::change::path_order_test
