/*
 * Checks which changed entries count as listed, first through the predicate on single entries,
 * then through two searches over a list: a one-shot lookup and a walk that keeps its position
 * between calls.
 */
#include "tw2/commands/media/changed_entry_filters.hpp"

#include <gtest/gtest.h>

namespace tw2::commands::media {
namespace {

TEST(ChangedEntryFilters, ListsChangesButNotConflictsOrOddKinds) {
  struct Case {
    ChangedEntry entry;
    bool listed;
  };
  // For the "s" entries a submodule state, when present, outweighs the third value: 2 is listed
  // without a state but not with {false, 0}. An 8 stays unlisted even with {true, 0}.
  const Case cases[] = {
      {{"a", 0, 1, {}, {}}, true},
      {{"a", 1, 1, {}, {}}, false},
      {{"a", 0, 8, {}, {}}, false},
      {{"a", 2, 8, SubmoduleChangeState{true, 0}, {}}, false},
      {{"s", 2, 2, {}, {}}, true},
      {{"s", 2, 3, {}, {}}, true},
      {{"s", 2, 1, {}, {}}, false},
      {{"s", 2, 1, SubmoduleChangeState{true, 0}, {}}, true},
      {{"s", 2, 1, SubmoduleChangeState{false, 2}, {}}, true},
      {{"s", 2, 1, SubmoduleChangeState{false, 3}, {}}, true},
      {{"s", 2, 1, SubmoduleChangeState{false, 6}, {}}, false},
      {{"s", 2, 2, SubmoduleChangeState{false, 0}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_listed_change(c.entry), c.listed) << c.entry.path << int(c.entry.entry_kind);
}

TEST(ChangedEntryFilters, SearchesWalkOnFromTheLastMatch) {
  std::vector<ChangedEntry> entries{{"x", 0, 1, {}, std::uint8_t(1)}, {"c", 0, 8, {}, {}}, {"a", 0, 1, {}, {}},
                                    {"b", 0, 2, {}, {}}, {"a2", 1, 1, {}, {}}};
  EXPECT_EQ(first_listed_path(entries), "a") << "an entry with a side is skipped";
  ListedChangeWalk walk(entries);
  // Unlike first_listed_path, the walk does return x, which has a side.
  EXPECT_EQ(walk.next_listed()->path, "x");
  EXPECT_EQ(walk.next_listed_in_set({"b"})->path, "b");
  // Only a2 is left after b, and it is not listed.
  EXPECT_FALSE(walk.next_listed());
  ListedChangeWalk again(entries);
  EXPECT_EQ(again.next_listed_in_set({"a", "b"})->path, "a");
  EXPECT_EQ(again.next_listed_in_set({"a", "b"})->path, "b");
}

}  // namespace
}  // namespace tw2::commands::media
