#pragma once
// Bringing a state's own records into the local store before a long
// operation reads the state from top to bottom, so later reads do not stall
// one remote fetch at a time.
//
// Both operations read the state's headers under their locks and hold no
// lock across a suspension; the state and the access must outlive the call.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <vector>

#include "vossel/state/cache_fill.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

// 48 bytes: a record's 32-byte address and 16 bytes that are zero here.
struct RecordAddressEntry {
  Hash32 address{};
  std::array<std::uint8_t, 16> extra{};
  bool operator==(const RecordAddressEntry&) const = default;
};

// The fragment addresses of `entries` (the 16 bytes are the address's tail),
// for the cache fill (cache_fill.hpp), which brings every record with all of
// its fragments into the local store.
std::vector<storage::Address> record_fragment_addresses(const std::vector<RecordAddressEntry>& entries);

// Caches the state's own address, the node block list, tree, revision
// metadata and link list, delta block and file metadata block list (in this
// order) and, with `file_metadata_blocks`, every non-zero file-metadata
// block, through the cache fill of `access` (which refuses an access that
// reads from the remote alone, or has no remote). Tree header and block list
// errors are returned. Without the flag a failure to cache is ignored (best
// effort); with it, it is returned with the context "Failed to cache the
// state records and file metadata blocks".
asio::awaitable<StateResult<void>> cache_state_records(State& state, const StoreAccess& access,
                                                       bool file_metadata_blocks);

// The non-zero name table addresses of node blocks [first, end), loading at
// most `in_flight` blocks at once; in completion order. Never fails: a block
// that cannot be loaded contributes nothing.
asio::awaitable<std::vector<RecordAddressEntry>> collect_block_name_table_addresses(State& state,
                                                                                    const StoreAccess& access,
                                                                                    std::uint32_t first,
                                                                                    std::uint32_t end,
                                                                                    std::size_t in_flight);

}  // namespace vossel::state
