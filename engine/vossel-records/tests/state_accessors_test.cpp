/*
 * Checks slot selection and revision snapshots on fixed data and against a writer thread that
 * keeps changing it. In the threaded tests a write sets all bytes to one value, so two different
 * values in one result mean a torn copy. The snapshot tests also follow the reference count, since
 * the capture takes over the pointer it is given.
 */
#include "vossel/records/state_accessors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vossel::records {
namespace {

using stand_in::NodeBlockHandle;
using stand_in::StateHeader;
using stand_in::StateId;
using stand_in::StateRecord;

// Record and generation change under one exclusive hold, which is what lets a reader under the
// shared lock see the two as a pair.
void fill_slot(NodeBlockHandle& handle, std::size_t slot, std::uint8_t value, std::uint32_t generation) {
  std::unique_lock hold(handle.block->lock);
  handle.block->record.slots[slot].bytes.fill(value);
  handle.generations[slot].store(generation, std::memory_order_release);
}

TEST(ReadStateNodeSlot, SlotComesFromTheLowNineBits) {
  NodeBlockHandle handle;
  for (std::size_t slot = 0; slot < stand_in::kNodeSlotsPerBlock; ++slot) {
    // Generations 1000 to 1511 tell all slots apart, while the byte repeats: slot * 7 is cut to 8
    // bits, so slots 0 and 256 both hold 0.
    fill_slot(handle, slot, static_cast<std::uint8_t>(slot * 7), static_cast<std::uint32_t>(1000 + slot));
  }
  struct Case {
    std::uint32_t node_id;
    std::size_t slot;
  };
  // 517 is 512 + 5 and so lands in slot 5; 1023 and 0xFFFFFFFF have all nine low bits set and land
  // in 511.
  const Case cases[] = {{5, 5}, {517, 5}, {0, 0}, {511, 511}, {512, 0}, {1023, 511}, {0xFFFFFFFFu, 511}};
  for (const Case& c : cases) {
    const NodeSlotReading reading = read_state_node_slot(handle, c.node_id);
    EXPECT_EQ(reading.generation, 1000 + c.slot) << c.node_id;
    EXPECT_EQ(reading.node.bytes, handle.block->record.slots[c.slot].bytes) << c.node_id;
    EXPECT_EQ(reading.node.bytes[95], static_cast<std::uint8_t>(c.slot * 7)) << c.node_id;
  }
}

TEST(ReadStateNodeSlot, ReadingIsNeverHalfWritten) {
  NodeBlockHandle handle;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t round = 1; !stop.load(std::memory_order_relaxed); ++round) {
      fill_slot(handle, 9, static_cast<std::uint8_t>(round), round);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const NodeSlotReading reading = read_state_node_slot(handle, 9);
    const std::uint8_t first = reading.node.bytes[0];
    for (std::uint8_t b : reading.node.bytes) ASSERT_EQ(b, first);
    // The generation is the full round number and the bytes its low 8 bits, so round 300 gives
    // generation 300 and bytes of 44.
    ASSERT_EQ(static_cast<std::uint8_t>(reading.generation), first);
  }
  stop = true;
  writer.join();
}

StateHeader header_with(std::uint8_t value) {
  StateHeader header{};
  // XOR with the index makes neighbouring bytes differ, so a range copied from a shifted offset
  // shows; the values repeat after 256 bytes.
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(value ^ i);
  return header;
}

TEST(CaptureRevisionSnapshot, CopiesIdAndHeaderRanges) {
  StateId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const StateHeader header = header_with(0);
  const std::array<std::uint8_t, 16> identifier{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto state = std::make_shared<StateRecord>(id, header);
  const std::weak_ptr<StateRecord> watch = state;
  const RevisionSnapshot snapshot = capture_revision_snapshot(identifier, std::move(state));
  // Taken from the last reference: the state is gone, the copies stay.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(snapshot.identifier, identifier);
  EXPECT_EQ(snapshot.state_id, id);
  // Bytes 24..31 are 24..31 themselves (value 0 xor index), little-endian.
  EXPECT_EQ(snapshot.header_word, 0x1F1E1D1C1B1A1918ull);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(snapshot.header_value_a[i], header[32 + i]);
    EXPECT_EQ(snapshot.header_value_b[i], header[64 + i]);
  }
}

TEST(CaptureRevisionSnapshot, OtherHoldersKeepTheState) {
  auto state = std::make_shared<StateRecord>();
  auto other = state;
  capture_revision_snapshot({}, std::move(state));
  // Back to 1: the capture dropped the reference moved into it and left the other holder's alone.
  EXPECT_EQ(other.use_count(), 1);
  const RevisionSnapshot empty = capture_revision_snapshot({7}, nullptr);
  EXPECT_EQ(empty.identifier[0], 7);
  EXPECT_EQ(empty.header_word, 0u);
}

TEST(CaptureRevisionSnapshot, ConcurrentWriterNeverTearsTheSnapshot) {
  auto state = std::make_shared<StateRecord>();
  std::atomic<bool> stop{false};
  // Each change sets id and header together to one value, so every field of a
  // snapshot must come from the same change.
  std::thread writer([state, &stop] {
    for (std::uint32_t round = 1; !stop.load(std::memory_order_relaxed); ++round) {
      const auto value = static_cast<std::uint8_t>(round);
      state->write_both([&](StateId& id, StateHeader& header) {
        id.fill(value);
        header.fill(value);
      });
      if (round % 64 == 0) std::this_thread::yield();
    }
  });
  // Read until the writer's changes were seen many times over (generous limit
  // for slow machines); every snapshot in between must be whole.
  int changes_seen = 0;
  std::uint8_t last = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs for at least 20000 reads and until 200 changes were seen, unless the deadline ends it
  // first.
  for (int i = 0; changes_seen < 200 || i < 20000; ++i) {
    if (std::chrono::steady_clock::now() > deadline) break;
    const RevisionSnapshot s = capture_revision_snapshot({}, state);
    const std::uint8_t v = s.state_id[0];
    for (std::uint8_t b : s.state_id) ASSERT_EQ(b, v);
    // Eight equal bytes v read as one number are v times 0x0101010101010101; v = 2 gives
    // 0x0202020202020202.
    ASSERT_EQ(s.header_word, 0x0101010101010101ull * v);
    for (std::uint8_t b : s.header_value_a) ASSERT_EQ(b, v);
    for (std::uint8_t b : s.header_value_b) ASSERT_EQ(b, v);
    if (v != last) ++changes_seen;
    last = v;
  }
  stop = true;
  writer.join();
  // The writer's captured copy went with its thread and each capture dropped its own, so one
  // holder is left.
  EXPECT_EQ(state.use_count(), 1);
  EXPECT_GT(changes_seen, 0) << "the writer never got in between the snapshots";
}

}  // namespace
}  // namespace vossel::records
