#pragma once
// The addresses that metadata blobs hold. A metadata blob is an 8-byte
// header (u32 magic 0x6D657461, u32 version 1) followed by entries: u32 key
// length, u32 value length, u32 value type, the key bytes, the value bytes
// (all little-endian, no alignment). Type 1 is an address: 48 bytes, the
// 32-byte hash and the 16-byte tail.
//
// A revision names one blob (its revision metadata); a node may name one
// through its slot's record in a file-metadata block. Pushing a revision
// must upload the blobs that are new and every record their address entries
// name; these operations collect them and expand them (fragment_expansion.hpp).
//
// Each call is self-contained; the node block's read lock is held only while
// its 512 slots are compared, never while blobs are read.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vossel/state/fragment_expansion.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr std::uint32_t kMetadataMagic = 0x6D657461;
inline constexpr std::uint32_t kMetadataVersion = 1;
inline constexpr std::uint64_t kMetadataBlobLimit = 1'048'576;
inline constexpr std::uint32_t kMetadataTypeAddress = 1;

// Checks a blob's bytes: empty is a blob without entries; else the header
// ("bad metadata header") and that entries end exactly at the end
// ("truncated metadata entry", "metadata entry overruns the buffer").
// All `Internal`.
StateResult<void> validate_metadata_blob(std::span<const std::uint8_t> blob);

// Reads and checks the blob stored under `hash` (zero tail), at most 1 MiB;
// read errors carry the context "reading metadata".
asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_metadata_blob(const StoreAccess& access,
                                                                           Hash32 hash);

// Appends the blob's address values with a non-zero hash to `out`, scanning
// whole entries from offset 8 (a trailing entry that announces more bytes
// than remain ends the scan; other value types are skipped). An address
// value that is not 48 bytes fails the call with `Internal` "Invalid
// metadata address" after the scan; what was appended stays.
StateResult<void> collect_metadata_entry_addresses(std::span<const std::uint8_t> blob,
                                                   std::vector<FragmentAddress>& out);

// The revision metadata blob's address entries, expanded; ascending, without
// repeats. An all-zero address gives nothing. A blob that cannot be read
// fails with the context "Failed to deserialize revision metadata".
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_revision_metadata_addresses(
    const StoreAccess& access, Hash32 revision_metadata, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters);

// For file-metadata block `index` of `state`, stored at `new_block` (the
// base's block at `base_block`, or none): the metadata blobs of live slots
// whose metadata hash differs from the base's, and the addresses those blobs
// name, expanded; ascending, without repeats. Block and blob reads fail with
// the context "Failed to deserialize metadata".
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_file_metadata_blob_addresses(
    State& state, const StoreAccess& access, std::uint32_t index, Hash32 new_block,
    std::optional<Hash32> base_block, FragmentCollectionMode mode, FragmentCollectionCounters& counters);

}  // namespace vossel::state
