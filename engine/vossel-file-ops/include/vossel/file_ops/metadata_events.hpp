#pragma once
// Reporting the entries of a metadata blob to the caller of an engine call:
// one metadata-entry event per entry that decodes, in blob order. File info
// and file history send them after each file version they report.
//
// A blob is an 8-byte header (u32 magic, u32 version) and entries of u32 key
// length K, u32 value length V, u32 value type, K key bytes, V value bytes,
// little-endian. Every length is checked before a byte is read.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::file_ops {

inline constexpr std::uint32_t kMetadataEntryEventKind = 3;

// One decoded entry. `type` is the stored value type: 1 address (48 bytes in
// `fixed`), 2 flag (`flag`), 3 id (16 bytes in `fixed`), 4 hash (32 bytes in
// `fixed`), 5 number (`number`), 6 text (`text`), 255 bytes (`bytes`).
struct MetadataEntryEvent {
  storage::EventText key;
  std::uint32_t type = 0;
  std::array<std::uint8_t, 48> fixed{};
  bool flag = false;
  std::uint64_t number = 0;
  storage::EventText text;
  std::vector<std::uint8_t> bytes;
};

// The entries of `blob` that decode, in order. A blob shorter than 20 bytes
// has none; the walk stops at the first entry that runs past the end. An
// entry with an unknown type, a key that is not UTF-8, or a value whose
// length or text does not fit its type is skipped.
std::vector<MetadataEntryEvent> decode_metadata_entries(std::span<const std::uint8_t> blob);

// Sends `decode_metadata_entries(blob)` as events to the current call.
void collect_metadata_entries(std::span<const std::uint8_t> blob);

// Reads the blob stored under `hash` (checked as metadata_addresses.hpp
// checks it) and sends its entries; the all-zero hash sends nothing. Read
// and check failures are returned.
asio::awaitable<std::expected<void, error_set::FileInfoError>> send_metadata_entries(const state::StoreAccess& access,
                                                                                     const state::Hash32& hash);

}  // namespace vossel::file_ops
