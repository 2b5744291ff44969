#pragma once
// Fragment lists: the 40-byte entries that name the chunks of a content (the
// chunk's BLAKE3 hash, then its offset within the content as a little-endian
// u64), stored as one list fragment (flag bit 0) or, when a list would not fit
// into one fragment, as a tree of sublists under a parent list.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vossel/content/fragment_store.hpp"
#include "vossel/content/write_budget.hpp"
#include "vossel/io/buffers.hpp"

namespace vossel::content {

inline constexpr std::size_t kFragmentListEntrySize = 40;
// The largest sublist: 6553 entries.
inline constexpr std::size_t kSublistWindow = 262120;

inline constexpr const char* kOffsetOverflow = "fragment offset overflow";
inline constexpr const char* kWindowOverflow = "fragment list content window overflows";
inline constexpr const char* kBaseOverflow = "fragment list base_offset + total_content_size overflows u64";

struct FragmentListEntry {
  storage::Hash32 hash{};
  std::uint64_t offset_content = 0;
};

// Writes `entry` into the first 40 bytes of `out`.
void encode_list_entry(const FragmentListEntry& entry, std::span<std::uint8_t, kFragmentListEntrySize> out);
// Reads entry `index` of a list payload; requires (index + 1) * 40 <= size.
FragmentListEntry decode_list_entry(std::span<const std::uint8_t> list, std::size_t index);

// Stores `list` (whole entries, first offset 0, offsets strictly increasing,
// each below `total_size`) as the root of a fragment tree covering
// `total_size` content bytes. Every list fragment has flag bit 0 and the
// write's flag bits; lists are stored uncompressed and kept locally. A list of
// at most 262144 bytes is one fragment; a longer one is cut into sublists of
// at most 6553 entries (never a last sublist of one entry), stored in
// parallel, and the parent list is built the same way. `permit` (optional)
// covers the list's own bytes; it is released before any wait for more
// permits. Hash-only writes store nothing and return the same address.
asio::awaitable<std::expected<FragmentWriteResult, StoreError>> build_fragment_list(
    FragmentStoreOptions options, io::SharedBytes list, std::uint64_t total_size,
    std::optional<WritePermit> permit);

}  // namespace vossel::content
