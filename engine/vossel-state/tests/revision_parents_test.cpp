/*
 * Runs reparent_staged_state over a table of staged states and checks number, parents, metadata
 * and dirty flag afterwards. Each row builds a State from its own id, number and parents, moves it
 * from the old latest to the new one and reads the header back. The outcome depends on whether the
 * state's own id is the new latest, whether its number is 0 and which parent slot holds one of the
 * two.
 */
#include "vossel/state/revision_parents.hpp"

#include <gtest/gtest.h>

namespace vossel::state {
namespace {

Hash32 id(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

struct ReparentCase {
  const char* name;
  Hash32 own;
  std::uint64_t number;
  Hash32 parent;
  std::optional<Hash32> other;  // with its presence flag
  // After:
  std::uint64_t number_after;
  Hash32 parent_after;
  std::optional<Hash32> other_after;
  bool metadata_kept;
};

// Old latest 0x0a, new latest 0x0b; 0x01 a parent before, 0x0c a merged line.
TEST(ReparentStagedState, TableOfParentsAndNumbers) {
  const Hash32 old_latest = id(0x0a), new_latest = id(0x0b);
  // In the second row the parent is 0x01 and the merged line is the old latest, 0x0a. The parent
  // becomes 0x0b and 0x01 moves to the second slot, so the earlier parent is not lost.
  const ReparentCase cases[] = {
      {"onto the new latest", id(0x33), 4, old_latest, std::nullopt, 0, new_latest, std::nullopt, true},
      {"a merge of the old latest keeps it as merged line of the parent", id(0x33), 4, id(0x01), old_latest, 0,
       new_latest, id(0x01), true},
      {"a merged line that is not the old latest stays", id(0x33), 4, old_latest, id(0x0c), 0, new_latest, id(0x0c),
       true},
      {"stored at the new latest and numbered 0: parents kept", new_latest, 0, old_latest, id(0x0c), 0, old_latest,
       id(0x0c), true},
      {"stored at the new latest: merged line and metadata cleared", new_latest, 7, old_latest, id(0x0c), 0,
       new_latest, std::nullopt, false},
      {"stored at the new latest merged from it: parent kept", new_latest, 7, id(0x01), new_latest, 0, id(0x01),
       std::nullopt, false},
  };
  for (const ReparentCase& c : cases) {
    SCOPED_TRACE(c.name);
    StateHeader header;
    header.revision_number = c.number;
    header.base_state = c.parent;
    header.revision_metadata = id(0x4d);
    if (c.other) {
      header.second_state = *c.other;
      // The address and its flag are set together, so a row without `other` has neither.
      header.flags |= kStateFlagSecondAddress;
    }
    State state(header, c.own, false);
    reparent_staged_state(state, old_latest, new_latest);
    const StateHeader after = state.header();
    EXPECT_EQ(after.revision_number, c.number_after);
    EXPECT_EQ(after.base_state, c.parent_after);
    EXPECT_EQ(read_state_other_parent(state), c.other_after);
    if (!c.other_after) {
      // Once there is no other parent, the address itself has to be zero too.
      EXPECT_EQ(after.second_state, Hash32{});
    }
    EXPECT_EQ(after.revision_metadata, c.metadata_kept ? id(0x4d) : Hash32{});
    // Holds for every row, even the fourth, where number, parents and metadata all keep their
    // values.
    EXPECT_TRUE(state.dirty());
  }
}

}  // namespace
}  // namespace vossel::state
