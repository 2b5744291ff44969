#pragma once
// Writing metadata blobs: the one encoder of the format that
// metadata_values.hpp reads (8-byte header, then entries of u32 key length,
// u32 value length, u32 type, key bytes, value bytes; little-endian).

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vossel/store_handles/metadata_values.hpp"

namespace vossel::store_handles {

// The whole blob's limit; an entry may take it up to key + value + 20 bytes.
inline constexpr std::size_t kMetadataEntryLimit = 1'048'576;

// Sets the entry for `key` in `block`, so keys stay unique: the first entry
// under it is overwritten in place when its value has the same length,
// otherwise removed and the new entry appended at the end. An empty `block`
// gets the blob header first (reserving 4,000 bytes); capacity grows by at
// least 4,000 bytes. key + value + 20 above 1,048,576 is refused with
// `Oversized` ("metadata entry needing {} bytes exceeds the whole 1048576
// byte metadata limit; ...") and leaves `block` unchanged.
std::expected<void, MetadataError> append_metadata_entry(std::vector<std::uint8_t>& block, std::string_view key,
                                                         std::span<const std::uint8_t> value,
                                                         MetadataValueType type);

// The same as `append_metadata_entry`.
std::expected<void, MetadataError> set_metadata_entry(std::vector<std::uint8_t>& block, std::string_view key,
                                                      std::span<const std::uint8_t> value, MetadataValueType type);

// `block` with every entry named `key` dropped and one entry of `value`
// appended; the other entries keep their order. Reading stops at the first
// entry that overruns the block or has type 0 (zeroed space): what follows
// is dropped.
std::expected<std::vector<std::uint8_t>, MetadataError> replace_metadata_entry(std::span<const std::uint8_t> block,
                                                                               std::string_view key,
                                                                               std::span<const std::uint8_t> value,
                                                                               MetadataValueType type);

}  // namespace vossel::store_handles
