#pragma once
// The records of a committed revision that history walks read, written into
// a state before it is stored: the branch in its metadata, the delta block of
// the nodes it changed, and a node's file-history entry.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "state_test_support.hpp"
#include "vossel/commit/delta_block.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

// In the state tree's test namespace, beside the other state builders.
namespace vossel::state::test {

// Metadata naming `branch`; sets the state's metadata address.
inline void set_revision_branch(state::State& state, const state::StoreAccess& access,
                                const std::array<std::uint8_t, 16>& branch) {
  std::vector<std::uint8_t> metadata;
  EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", branch, store_handles::MetadataValueType::Id));
  const state::Hash32 address = run_on_pool(state::store_state_record(access, metadata)).value();
  state.update_header([&](state::StateHeader& h) { h.revision_metadata = address; });
}

struct DeltaEntry {
  state::NodeId node = 0;
  std::uint16_t action = state::change_action::Keep;
  std::uint16_t flags = state::change_flags::Modify;
};

// The nodes the revision changed; nothing for an empty list.
inline void set_delta_entries(state::State& state, const state::StoreAccess& access,
                              const std::vector<DeltaEntry>& entries) {
  if (entries.empty()) return;
  std::vector<std::uint8_t> delta;
  auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) delta.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  for (const auto& e : entries) {
    put(e.node, 4);
    put(0, 4);
    put(e.action, 2);
    put(e.flags, 2);
  }
  const state::Hash32 hash = run_on_pool(state::store_state_record(access, delta)).value();
  EXPECT_TRUE(
      run_on_pool(commit::set_state_delta_block(state, access, hash, static_cast<std::uint32_t>(entries.size()))));
}

// The node's branch-history slot: the revision it continues with `step`, the
// merged other parent `other` (zero when none), and the step's action and flags.
inline void set_history_entry(state::State& state, const state::StoreAccess& access, state::NodeId node,
                              const state::Hash32& step, const state::Hash32& other, std::uint16_t action,
                              std::uint16_t flags) {
  auto block = run_on_pool(state::get_file_metadata_block(state, access, state::block_index_of(node))).value();
  state::NodeFileMetadata entry;
  entry.revision = {step, other};
  entry.node = {node, 0};
  entry.action = {action, 0};
  entry.flags = {flags, 0};
  {
    std::unique_lock guard(block->lock);
    block->image.set_record(state::slot_of(node), entry);
    block->dirty = true;
    ++block->change_counter;
  }
  state::queue_dirty_file_metadata_block(state, block, state::block_index_of(node));
}

}  // namespace vossel::state::test
