#pragma once
// The metadata blob's remaining operations beside the entry writer
// (metadata_entries.hpp) and the value readers (metadata_values.hpp): removing
// keys, stripping a revision's commit entries, typed lookups, decoding an
// entry for the caller, reporting a blob's entries as events and storing a
// blob. The checked read of a stored blob is state::read_metadata_blob.
// Editing and lookups are pure functions of their buffer.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossel/state/store_access.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/store_handles/metadata_values.hpp"

namespace vossel::store_handles {

inline constexpr std::uint32_t kMetadataEntryEventKind = 3;

// Removes every entry under `key` (whole entries from offset 8; the first
// that would run past the end stops the walk); kept entries keep their order
// and the 8-byte header stays. True when at least one was removed.
bool remove_metadata_key(std::vector<std::uint8_t>& block, std::string_view key);

// Which entries besides the commit-specific ones `strip_commit_metadata` keeps.
struct KeepAllOtherKeys {};
using MetadataKeepSet = std::variant<KeepAllOtherKeys, std::vector<std::string>>;

// Removes entries whose key is not UTF-8, is one of "message", "timestamp",
// "branch", "committed-by", "merged-by", "cherry-picked-from",
// "reverted-from", "restored-from", "fast-forward-merge", or (with a list)
// is not in the list. When only the header is left the block is emptied.
// Returns the number removed.
std::size_t strip_commit_metadata(std::vector<std::uint8_t>& block, const MetadataKeepSet& keep);

// The first entry under `key`: an empty blob or no such key is `FileNotFound`
// "metadata key"; a tag outside 1..6 and 255 is `Internal` "unknown metadata
// value type".
std::expected<MetadataValue, MetadataError> find_metadata_entry(std::span<const std::uint8_t> blob,
                                                                std::string_view key);

// Typed getters: the value of the first entry under `key` with the length
// its type needs ("metadata type mismatch" otherwise); the stored tag is not
// consulted.
std::expected<std::uint64_t, MetadataError> get_metadata_u64_value(std::span<const std::uint8_t> blob,
                                                                   std::string_view key);
std::expected<std::array<std::uint8_t, 32>, MetadataError> get_metadata_hash_value(std::span<const std::uint8_t> blob,
                                                                                  std::string_view key);
std::expected<storage::Address, MetadataError> get_metadata_address_value(std::span<const std::uint8_t> blob,
                                                                         std::string_view key);

using MetadataEntry = storage::MetadataEntry;

// Checks the value against its tag: Address 48, Bool 1 (non-zero is true),
// Id 16, Hash 32, U64 8 bytes, Text UTF-8, Bytes anything; else "metadata
// type mismatch". An unknown tag is "unknown metadata value type"; a key that
// is not UTF-8 is "metadata type mismatch".
std::expected<MetadataEntry, MetadataError> decode_metadata_value(std::span<const std::uint8_t> key,
                                                                 std::span<const std::uint8_t> value,
                                                                 std::uint32_t tag);

// The decodable entries of a blob in order; entries with an unknown tag, a
// key that is not UTF-8 or a mismatched value are skipped, and the walk stops
// at the first entry that runs past the end. A blob under 20 bytes has none.
std::vector<MetadataEntry> decodable_metadata_entries(std::span<const std::uint8_t> blob);

// Sends one event of kind 3 (payload MetadataEntry) per decodable entry, in
// order, through the current call's event channel.
void collect_metadata_entries(std::span<const std::uint8_t> blob);

// Stores the blob as immutable content and gives its hash. Empty stores
// nothing and gives the all-zero hash; above 1,048,576 bytes is `Oversized`
// ("metadata size {} exceeds 1048576 byte limit; ..."); a failed store
// carries "writing metadata".
asio::awaitable<std::expected<std::array<std::uint8_t, 32>, MetadataError>> poll_write_metadata(
    const state::StoreAccess& access, std::span<const std::uint8_t> blob);

}  // namespace vossel::store_handles
