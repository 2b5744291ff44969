/*
 * Both readers copy fixed-size data out while holding shared locks and return it by value, so
 * callers can use the results after the locks are gone.
 */
#include "vossel/records/state_accessors.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vossel::records {

NodeSlotReading read_state_node_slot(const stand_in::NodeBlockHandle& handle, std::uint32_t node_id) {
  // Ids 5 and 517 both give slot 5, and the mask keeps the index below 512.
  const std::uint32_t slot = node_id & stand_in::kNodeSlotMask;
  NodeSlotReading out;
  std::shared_lock hold(handle.block->lock);
  out.node = handle.block->record.slots[slot];
  out.generation = handle.generations[slot].load(std::memory_order_acquire);
  return out;
}

RevisionSnapshot capture_revision_snapshot(const std::array<std::uint8_t, 16>& identifier,
                                           std::shared_ptr<stand_in::StateRecord> state) {
  RevisionSnapshot snapshot;
  snapshot.identifier = identifier;
  if (!state) return snapshot;
  state->read_both([&](const stand_in::StateId& id, const stand_in::StateHeader& header) {
    snapshot.state_id = id;
    std::uint64_t word = 0;
    // Goes from byte 31 down to byte 24, so byte 24 ends up lowest: bytes 0x18, 0x19 up to 0x1F
    // give 0x1F1E1D1C1B1A1918.
    for (int i = 7; i >= 0; --i) word = (word << 8) | header[24 + static_cast<std::size_t>(i)];
    snapshot.header_word = word;
    std::copy_n(header.begin() + 32, 32, snapshot.header_value_a.begin());
    std::copy_n(header.begin() + 64, 32, snapshot.header_value_b.begin());
  });
  // The locks are released above; dropping the reference may destroy the state.
  state.reset();
  return snapshot;
}

}  // namespace vossel::records
