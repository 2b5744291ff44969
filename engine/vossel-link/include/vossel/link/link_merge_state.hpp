#pragma once
// The links a merge in progress has merged, kept with the state itself: an
// immutable blob whose content hash is the state header's link merge state
// address (all zero: none). A resumed merge across linked repositories skips
// the links listed here; merge start, abort and the merge's commit read it.
//
// Blob, little-endian: u32 count, u32 reserved (written 0, never read), then
// `count` entries of 84 bytes: u32 link node, u32 reserved (0), the 76-byte
// link list entry. The u32 count and the zero word read the same bytes as a
// u64 count below 2^32. Readers are lenient: a blob shorter than 8 bytes is
// the empty list, and only the whole entries present are read even when the
// count claims more.
//
// The header field is read and written under the state's header lock; the
// blob needs none.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/link/link_records.hpp"

namespace vossel::link {

inline constexpr std::size_t kLinkMergeStateHeaderSize = 8;
inline constexpr std::size_t kLinkMergeStateEntrySize = 84;

struct LinkMergeStateEntry {
  NodeId node = 0;  // the link node in the state owning the record (the entry's local node)
  LinkListEntry entry;
  bool operator==(const LinkMergeStateEntry&) const = default;
};

std::vector<std::uint8_t> encode_link_merge_state(std::span<const LinkMergeStateEntry> entries);
// Never fails: see the reading rules above.
std::vector<LinkMergeStateEntry> decode_link_merge_state(std::span<const std::uint8_t> bytes);

// Stores the blob (fragment window 262,144) and points the header at it,
// marking the header changed. A store failure carries "Failed to serialize
// link merge state" and leaves the header's old address.
asio::awaitable<StateResult<void>> store_link_merge_state(state::State& state, const state::StoreAccess& access,
                                                          std::span<const LinkMergeStateEntry> entries);

// The list; an all-zero address is the empty list without a store read. A
// read failure carries "Failed to read link merge state".
asio::awaitable<StateResult<std::vector<LinkMergeStateEntry>>> read_link_merge_state(state::State& state,
                                                                                     const state::StoreAccess& access);

state::Hash32 read_link_merge_state_address(const state::State& state);
void set_link_merge_state_address(state::State& state, const state::Hash32& address);

}  // namespace vossel::link
