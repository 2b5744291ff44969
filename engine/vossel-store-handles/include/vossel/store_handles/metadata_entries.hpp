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

// The largest entry, its 12-byte head included.
inline constexpr std::size_t kMetadataEntryLimit = 1'048'576;

// Appends one entry to `block`, writing the blob header first when `block` is
// empty. An entry over `kMetadataEntryLimit` is refused with `Oversized` and
// leaves `block` unchanged.
std::expected<void, MetadataError> append_metadata_entry(std::vector<std::uint8_t>& block, std::string_view key,
                                                         std::span<const std::uint8_t> value,
                                                         MetadataValueType type);

// `block` with every entry named `key` dropped and one entry of `value`
// appended; the other entries keep their order. Reading stops at the first
// entry that overruns the block or has type 0 (zeroed space): what follows
// is dropped.
std::expected<std::vector<std::uint8_t>, MetadataError> replace_metadata_entry(std::span<const std::uint8_t> block,
                                                                               std::string_view key,
                                                                               std::span<const std::uint8_t> value,
                                                                               MetadataValueType type);

}  // namespace vossel::store_handles
