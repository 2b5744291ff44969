#pragma once
// Reading one node slot of a state's node block and taking a revision
// snapshot of a state, each a consistent copy taken under the owner's locks.

#include <array>
#include <cstdint>
#include <memory>

#include "vossel/records/state_stand_in.hpp"

namespace vossel::records {

// A node slot's 96-byte record and its generation word, read in one hold.
struct NodeSlotReading {
  stand_in::Node node;
  std::uint32_t generation = 0;
};

// The slot (node_id AND 0x1FF) of the block that `handle` names: its record,
// copied whole under the block's shared lock, and its generation word, read
// with acquire ordering under the same hold. The caller passes the handle of
// the node's block (node_id >> 9); other bits are not checked. Never fails.
NodeSlotReading read_state_node_slot(const stand_in::NodeBlockHandle& handle, std::uint32_t node_id);

// What a revision carries of its state. `header_word` is header bytes 24-31
// read as a little-endian number; the values are header bytes 32-63 and 64-95.
struct RevisionSnapshot {
  std::array<std::uint8_t, 16> identifier{};
  stand_in::StateId state_id{};
  std::uint64_t header_word = 0;
  std::array<std::uint8_t, 32> header_value_a{};
  std::array<std::uint8_t, 32> header_value_b{};
};

// Copies the state id and the three header values in one hold of both of the
// state's locks (block-table lock, then header lock), so a concurrent writer
// can never leave the snapshot half old, half new. Takes over `state` and
// drops the reference before returning (destroying the state when it was the
// last one); the snapshot keeps its copies. A null `state` gives a snapshot
// with only `identifier` set. Never fails.
RevisionSnapshot capture_revision_snapshot(const std::array<std::uint8_t, 16>& identifier,
                                           std::shared_ptr<stand_in::StateRecord> state);

}  // namespace vossel::records
