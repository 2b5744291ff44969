/*
 * Checks searches over change records, where a record holds two views and its selector decides
 * which one supplies the path. The `change` helper builds a record with known path, flags and id
 * in the selected view, and those records feed the name lookup, the collection of flagged paths,
 * and the subtree search with its rebase. Lists handed to the name lookup are already in bytewise
 * path order, because its binary search depends on that order.
 */
#include "vossel/working_copy/change_list_lookup.hpp"

#include "vossel/path/change_search.hpp"
#include "vossel/path/rebase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vossel::working_copy::test {
namespace {

Id16 id_of(std::uint8_t b) {
  Id16 id{};
  id[15] = b;
  return id;
}

// A change whose selected view has `path`, `flags` and `id`.
ChangeRecord change(std::string_view path, std::uint16_t selector, std::uint16_t flags, std::uint8_t id = 0) {
  ChangeRecord c;
  c.selector = selector;
  NodeView view{VosselPath::from_display(path), id_of(id), flags};
  // The unselected view gets a path and an id that no lookup here asks for, so reading the wrong
  // view cannot pass for a match.
  NodeView other{VosselPath::from_display("other/side"), id_of(99), 0};
  if (selector == kSelectFirstView) {
    c.first = view;
    c.second = other;
  } else {
    c.first = other;
    c.second = view;
  }
  return c;
}

TEST(SortedChangesContainName, EmptyOrPastTheEnd) {
  EXPECT_FALSE(sorted_changes_contain_name({}, id_of(1), "a", false));
  const std::vector<ChangeRecord> changes = {change("a", 0, 1), change("b", 0, 1)};
  EXPECT_FALSE(sorted_changes_contain_name(changes, id_of(1), "c", false));
  // "ab" sorts between "a" and "b", so the search lands on the existing record "b" and must still
  // compare names before it answers.
  EXPECT_FALSE(sorted_changes_contain_name(changes, id_of(1), "ab", false));
  EXPECT_TRUE(sorted_changes_contain_name(changes, id_of(1), "b", false));
}

TEST(SortedChangesContainName, TestPerSelectorAndMode) {
  struct Case {
    std::uint16_t selector;
    std::uint16_t flags;
    std::uint8_t id;
    bool mode;
    bool expected;
  };
  const std::uint8_t wanted = 5;
  // The name matches in these cases, so only flags and id decide. Selector 2 reads the first view;
  // 0, 1 and 3 read the second, whose test is the exact opposite. With mode 1, flags 3 and the
  // wanted id 5, selector 2 passes and selector 0 fails.
  const Case cases[] = {
      // First view, mode 0: F & 3 == 0.
      {2, 0, 0, false, true}, {2, 4, 0, false, true}, {2, 1, 0, false, false}, {2, 2, 0, false, false},
      // First view, mode 1: F & 2 set and the id matches.
      {2, 2, wanted, true, true}, {2, 3, wanted, true, true}, {2, 2, 6, true, false}, {2, 1, wanted, true, false},
      // Second view, mode 0: F & 3 != 0.
      {0, 1, 0, false, true}, {1, 2, 0, false, true}, {3, 0, 0, false, false}, {0, 4, 0, false, false},
      // Second view, mode 1: F & 2 clear, or the id differs.
      {0, 0, wanted, true, true}, {0, 2, 6, true, true}, {0, 2, wanted, true, false}, {0, 3, wanted, true, false},
  };
  for (const Case& c : cases) {
    const std::vector<ChangeRecord> changes = {change("p", c.selector, c.flags, c.id)};
    EXPECT_EQ(sorted_changes_contain_name(changes, id_of(wanted), "p", c.mode), c.expected)
        << "selector " << c.selector << " flags " << c.flags << " id " << int(c.id) << " mode " << c.mode;
  }
}

TEST(SortedChangesContainName, LaterRecordOfTheSameNameCanPass) {
  const std::vector<ChangeRecord> changes = {
      change("a", 0, 1),
      change("m", 0, 0),  // fails mode 0 on the second view
      change("m", 0, 0),
      change("m", 0, 2),  // passes
      change("z", 0, 1),
  };
  EXPECT_TRUE(sorted_changes_contain_name(changes, id_of(0), "m", false));
  // Both "m" records fail and "n" would pass on its flags, so the scan has to stop where the run
  // of equal names ends.
  const std::vector<ChangeRecord> none_pass = {change("m", 0, 0), change("m", 0, 0), change("n", 0, 1)};
  EXPECT_FALSE(sorted_changes_contain_name(none_pass, id_of(0), "m", false));
}

TEST(SortedChangesContainName, BytewiseOrderWithShorterFirst) {
  // Sorted bytewise: "a" < "a/b" < "a0" < "\xc3\xa9" (high bytes last).
  std::vector<ChangeRecord> changes = {change("a", 0, 0), change("a/b", 0, 1), change("a0", 0, 0),
                                       change("\xc3\xa9", 0, 1)};
  EXPECT_TRUE(sorted_changes_contain_name(changes, id_of(0), "a/b", false));
  EXPECT_TRUE(sorted_changes_contain_name(changes, id_of(0), "\xc3\xa9", false));
  // "a" is in the list, but flags 0 fail mode 0 on the second view; finding the name alone is not
  // enough.
  EXPECT_FALSE(sorted_changes_contain_name(changes, id_of(0), "a", false));
  // Many records: the binary search finds a name far into the list.
  std::vector<ChangeRecord> many;
  for (int i = 0; i < 1000; ++i) {
    char name[8];
    // Zero padding makes bytewise order equal numeric order; unpadded, "f10" would sort before
    // "f2" and break the search. The longest name takes five characters and a terminator, which
    // fits in eight.
    std::snprintf(name, sizeof name, "f%04d", i);
    many.push_back(change(name, 0, i == 777 ? 1 : 0));
  }
  EXPECT_TRUE(sorted_changes_contain_name(many, id_of(0), "f0777", false));
  // This record exists with flags 0 right after the passing "f0777", so a search that is off by
  // one would show here.
  EXPECT_FALSE(sorted_changes_contain_name(many, id_of(0), "f0778", false));
}

TEST(CollectFlaggedChangePaths, CollectsRecordPathsOfBit2Changes) {
  std::vector<ChangeRecord> changes;
  ChangeRecord selected_first = change("first/selected", kSelectFirstView, 0);
  // The flag may sit on either view, but the path collected is still that of the selected view,
  // here "first/selected".
  selected_first.second.flags = 2;  // only the other view carries bit 2
  changes.push_back(selected_first);
  changes.push_back(change("plain", 0, 1));           // bit 0 only: ignored
  changes.push_back(change("second/flagged", 0, 6));  // bit 2 among others
  changes.push_back(change("second/flagged", 0, 2));  // duplicate: set unchanged

  std::vector<ChangePair> pairs(2);
  pairs[0].first = change("pair/first/ignored", 0, 2);
  // Only the second record of a pair counts: the first one carries the flag in its selected view
  // and is still ignored. The next line flags the unselected view, as above.
  pairs[0].second = change("pair/second", 0, 0);
  pairs[0].second.first.flags = 2;
  pairs[1].second = change("pair/unflagged", 0, 1);

  BorrowedPathSet paths;
  collect_flagged_change_paths(paths, changes, pairs);
  EXPECT_EQ(paths, (BorrowedPathSet{"first/selected", "second/flagged", "pair/second"}));

  BorrowedPathSet without_pairs;
  collect_flagged_change_paths(without_pairs, changes);
  EXPECT_EQ(without_pairs, (BorrowedPathSet{"first/selected", "second/flagged"}));
}

TEST(ChangeRecordPaths, SubtreeSearchAndRebaseOverChangeRecords) {
  // Sorted by record path: "lib", "lib-x", "lib/a" (second view), "lib/b" (first view), "lib0".
  const std::vector<ChangeRecord> changes = {change("lib", 0, 0), change("lib-x", 0, 0), change("lib/a", 0, 1, 7),
                                             change("lib/b", kSelectFirstView, 0), change("lib0", 0, 0)};
  const auto search = [](const ChangeRecord& c) { return record_path(c); };
  const std::span<const ChangeRecord> span(changes);
  // '-' sorts before '/', and '/' before '0', so the children of "lib" lie together at indexes 2
  // and 3, giving the half-open range 2 to 4. "lib" itself, at 0, is outside that range because
  // "lib-x" comes between.
  EXPECT_EQ(path::change_subtree_start(span, "lib", search), 2u);
  EXPECT_EQ(path::change_subtree_end(span, "lib", search), 4u);

  const auto rebased = path::rebase_change_records<ChangeRecordPaths>(
      span, VosselPath::from_display("lib"), VosselPath::from_display("lib"), VosselPath::from_display("Linked"));
  ASSERT_EQ(rebased.size(), 3u);  // "lib" itself is selected too: it lies within the directory
  // The prefix "lib" is replaced by "Linked". The ref text keeps the case as given, while the
  // entry text checked next is the folded form.
  EXPECT_EQ(path_ref_as_str(rebased[1].second.path), "Linked/a");
  EXPECT_EQ(path_entry_as_str(rebased[1].second.path), "linked/a");
  EXPECT_TRUE(rebased[1].first.path.is_root()) << "other/side lies outside the old root";
  EXPECT_EQ(rebased[1].second.id, id_of(7));
  // This record selects its first view, so the rebased path is found there and not in the second.
  EXPECT_EQ(path_ref_as_str(rebased[2].first.path), "Linked/b");
}

}  // namespace
}  // namespace vossel::working_copy::test
