#pragma once
// Reading single values of a metadata blob: an 8-byte header (u32 magic
// 0x6D657461, u32 version 1), then entries of u32 key length K, u32 value
// length V, u32 value type, the K key bytes and the V value bytes, all
// little-endian. Keys compare exactly; the first entry with a key counts.
// Every length is checked before a byte is read; an entry that would run
// past the end ends the search. The results borrow from the blob.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::store_handles {

using error_set::MetadataError;

using MetadataValueType = storage::MetadataValueType;

struct MetadataValue {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> bytes;
};

// The first entry under `key`: its type code and value bytes. Absent key, or
// a blob without entries: `FileNotFound` naming "metadata key".
std::expected<MetadataValue, MetadataError> find_metadata_value(std::span<const std::uint8_t> blob,
                                                                std::string_view key);

// The value as a 16-byte id; a value that is not 16 bytes long is `Internal`
// "metadata type mismatch".
std::expected<std::array<std::uint8_t, 16>, MetadataError> read_metadata_id16(std::span<const std::uint8_t> blob,
                                                                             std::string_view key);

// The value as text; bytes that are not UTF-8 are "metadata type mismatch".
std::expected<std::string_view, MetadataError> read_metadata_text(std::span<const std::uint8_t> blob,
                                                                  std::string_view key);

// The value as a flag. Stored flags are one byte of type Bool; any other
// stored type or length is "metadata type mismatch", so text that happens to
// be one byte long is never read as a flag.
std::expected<bool, MetadataError> read_metadata_bool(std::span<const std::uint8_t> blob, std::string_view key);

}  // namespace vossel::store_handles
