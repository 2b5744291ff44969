/*
 * Checks that capture_revision_snapshot copies the id and header values out of a state and does
 * not hold on to the state itself. A caller that passes a copy of its pointer is the sole owner
 * again afterwards, and one that moves its last reference in sees the state destroyed.
 */
#include <gtest/gtest.h>

#include "vossel/state/state.hpp"

namespace vossel::state {
namespace {

Hash32 filled(std::uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

TEST(RevisionSnapshot, CarriesTheIdAndTheThreeHeaderValues) {
  StateHeader header;
  // Every byte is different, so a number cut to 32 bits or with its bytes swapped would not match.
  header.revision_number = 0x0102030405060708;
  header.base_state = filled(0xB1);
  header.second_state = filled(0xC2);
  header.tree = filled(0xEE);  // not part of a snapshot
  auto state = std::make_shared<State>(header, filled(0xA0), false);
  std::array<std::uint8_t, 16> identifier;
  identifier.fill(0x16);

  const auto snapshot = capture_revision_snapshot(identifier, state);
  EXPECT_EQ(snapshot.identifier, identifier);
  EXPECT_EQ(snapshot.state_id, filled(0xA0));
  EXPECT_EQ(snapshot.revision_number, 0x0102030405060708u);
  EXPECT_EQ(snapshot.base_state, filled(0xB1));
  EXPECT_EQ(snapshot.second_state, filled(0xC2));
  EXPECT_EQ(state.use_count(), 1) << "the call keeps no reference";
}

TEST(RevisionSnapshot, TakenFromTheLastReferenceDestroysTheState) {
  StateHeader header;
  header.revision_number = 9;
  auto state = std::make_shared<State>(header, filled(0x33), false);
  // Watches the state without keeping it alive.
  std::weak_ptr<State> watch = state;
  // With the pointer moved in, the call holds the last reference. The values checked below must be
  // copies, since the state is gone by then.
  const auto snapshot = capture_revision_snapshot({}, std::move(state));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(snapshot.revision_number, 9u);
  EXPECT_EQ(snapshot.state_id, filled(0x33));
}

}  // namespace
}  // namespace vossel::state
