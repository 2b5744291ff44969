/*
 * Reads the records that make up a state through the cache and gathers the name table addresses of
 * its node blocks. cache_state_records loads the tree header first, because that header names
 * further records, and then requests them all in one cached read.
 * collect_block_name_table_addresses loads a range of node blocks with a bounded number in flight.
 * Both describe records as RecordAddressEntry values.
 */
#include "vossel/state/state_record_cache.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <mutex>
#include <shared_mutex>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::state {

std::vector<storage::Address> record_fragment_addresses(const std::vector<RecordAddressEntry>& entries) {
  std::vector<storage::Address> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    storage::Address address;
    address.hash = entry.address;
    std::copy(entry.extra.begin(), entry.extra.end(), address.tail.begin());
    out.push_back(address);
  }
  return out;
}

asio::awaitable<StateResult<void>> cache_state_records(State& state, const StoreAccess& access,
                                                       bool file_metadata_blocks) {
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  std::vector<Hash32> metadata_blocks;
  // The list has to be read here rather than just cached, since its contents supply the addresses
  // of the metadata blocks.
  if (file_metadata_blocks && !is_zero_hash(tree->file_metadata_block_list)) {
    auto list = co_await poll_read_immutable_data(access, tree->file_metadata_block_list, kLargestStateRecord);
    if (!list) co_return std::unexpected(std::move(list).error().context("Failed to deserialize file metadata block list"));
    metadata_blocks = decode_block_list(*list, 0);
  }
  std::vector<RecordAddressEntry> entries;
  entries.reserve(metadata_blocks.size() + 7);
  {
    std::shared_lock table(state.table_lock);
    entries.push_back({state.table.address, {}});
  }
  entries.push_back({tree->node_block_list, {}});
  const StateHeader header = state.header();
  entries.push_back({header.tree, {}});
  entries.push_back({header.revision_metadata, {}});
  entries.push_back({header.link_list, {}});
  entries.push_back({tree->delta_block, {}});
  entries.push_back({tree->file_metadata_block_list, {}});
  for (const auto& block : metadata_blocks)
    if (!is_zero_hash(block)) entries.push_back({block, {}});

  // A failed cache read ends in an error only when file_metadata_blocks is set; without it the
  // failure is dropped and the call still succeeds.
  auto cached = co_await read_immutable_through_cache(record_fragment_addresses(entries), access, true);
  if (!cached && file_metadata_blocks)
    co_return std::unexpected(
        std::move(cached).error().context("Failed to cache the state records and file metadata blocks"));
  co_return StateResult<void>{};
}

// Covers the blocks in [first, end). Addresses come back in the order the loads finish, and a
// block that fails to load or has an all-zero name table address adds nothing, so positions in the
// result do not map to block indices.
asio::awaitable<std::vector<RecordAddressEntry>> collect_block_name_table_addresses(State& state,
                                                                                    const StoreAccess& access,
                                                                                    std::uint32_t first,
                                                                                    std::uint32_t end,
                                                                                    std::size_t in_flight) {
  std::vector<RecordAddressEntry> out;
  TaskGroup<StateResult<SharedNodeBlock>> loads(co_await asio::this_coro::executor);
  auto take = [&](std::optional<StateResult<SharedNodeBlock>> outcome) {
    if (!outcome || !*outcome) return;
    Hash32 names;
    {
      std::shared_lock guard((**outcome)->lock);
      names = (**outcome)->content.image.name_table_address();
    }
    if (!is_zero_hash(names)) out.push_back({names, {}});
  };
  for (std::uint32_t index = first; index < end; ++index) {
    // With in_flight 4, the fourth spawn waits until one load finishes before the fifth starts; 0
    // counts as 1.
    loads.spawn(get_state_node_block(state, access, index));
    while (loads.outstanding() >= std::max<std::size_t>(in_flight, 1)) take(*co_await loads.next());
  }
  while (auto outcome = co_await loads.next()) take(std::move(*outcome));
  co_return out;
}

}  // namespace vossel::state
