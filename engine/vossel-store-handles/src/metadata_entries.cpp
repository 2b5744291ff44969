#include "vossel/store_handles/metadata_entries.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/state/metadata_addresses.hpp"

namespace vossel::store_handles {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  base::store_le<std::uint32_t>(bytes, 0, value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::expected<void, MetadataError> append_metadata_entry(std::vector<std::uint8_t>& block, std::string_view key,
                                                         std::span<const std::uint8_t> value,
                                                         MetadataValueType type) {
  constexpr std::size_t kHeaderSize = 8;
  constexpr std::size_t kEntryHeadSize = 12;
  constexpr std::size_t kGrowth = 4'000;
  const std::uint64_t needed = std::uint64_t{key.size()} + value.size() + 20;
  if (needed > kMetadataEntryLimit) {
    return std::unexpected(MetadataError::make(error_set::Oversized{
        "metadata entry needing " + std::to_string(needed) + " bytes exceeds the whole " +
        std::to_string(kMetadataEntryLimit) +
        " byte metadata limit; store large values as separate blobs and reference them via hash"}));
  }
  if (block.empty()) {
    block.reserve(kGrowth);
    put_u32(block, state::kMetadataMagic);
    put_u32(block, state::kMetadataVersion);
  } else if (block.size() > kHeaderSize) {
    // The first entry under `key` is the one to set: the same value length
    // is overwritten where it stands, another length is cut out and the new
    // entry goes to the end.
    std::size_t offset = kHeaderSize;
    while (offset + kEntryHeadSize <= block.size()) {
      const std::uint32_t key_length = *base::load_le<std::uint32_t>(block, offset);
      const std::uint32_t value_length = *base::load_le<std::uint32_t>(block, offset + 4);
      const std::uint64_t size = kEntryHeadSize + std::uint64_t{key_length} + value_length;
      if (size > block.size() - offset) break;
      const std::string_view entry_key(reinterpret_cast<const char*>(block.data() + offset + kEntryHeadSize),
                                       key_length);
      if (entry_key == key) {
        if (value_length == value.size()) {
          base::store_le<std::uint32_t>(std::span<std::uint8_t>(block), offset + 8, static_cast<std::uint32_t>(type));
          std::copy(value.begin(), value.end(), block.begin() + static_cast<std::ptrdiff_t>(offset + kEntryHeadSize + key_length));
          return {};
        }
        block.erase(block.begin() + static_cast<std::ptrdiff_t>(offset),
                    block.begin() + static_cast<std::ptrdiff_t>(offset + size));
        break;
      }
      offset += static_cast<std::size_t>(size);
    }
  }
  const std::size_t entry_size = kEntryHeadSize + key.size() + value.size();
  if (block.capacity() - block.size() < entry_size) block.reserve(block.size() + std::max(entry_size, kGrowth));
  put_u32(block, static_cast<std::uint32_t>(key.size()));
  put_u32(block, static_cast<std::uint32_t>(value.size()));
  put_u32(block, static_cast<std::uint32_t>(type));
  block.insert(block.end(), key.begin(), key.end());
  block.insert(block.end(), value.begin(), value.end());
  return {};
}

std::expected<std::vector<std::uint8_t>, MetadataError> replace_metadata_entry(std::span<const std::uint8_t> block,
                                                                               std::string_view key,
                                                                               std::span<const std::uint8_t> value,
                                                                               MetadataValueType type) {
  constexpr std::size_t kHeaderSize = 8;
  constexpr std::size_t kEntryHeadSize = 12;
  std::vector<std::uint8_t> out;
  std::size_t offset = kHeaderSize;
  while (offset + kEntryHeadSize <= block.size()) {
    const auto key_length = base::load_le<std::uint32_t>(block, offset);
    const auto value_length = base::load_le<std::uint32_t>(block, offset + 4);
    const auto entry_type = base::load_le<std::uint32_t>(block, offset + 8);
    // A type of 0 is the zeroed rest of a working block: the list ends.
    if (!key_length || !value_length || !entry_type || *entry_type == 0) break;
    const std::size_t remaining = block.size() - offset - kEntryHeadSize;
    if (std::uint64_t{*key_length} + *value_length > remaining) break;
    const auto entry_key = block.subspan(offset + kEntryHeadSize, *key_length);
    const auto entry_value = block.subspan(offset + kEntryHeadSize + *key_length, *value_length);
    const std::string_view entry_name(reinterpret_cast<const char*>(entry_key.data()), entry_key.size());
    if (entry_name != key) {
      auto kept = append_metadata_entry(out, entry_name, entry_value, static_cast<MetadataValueType>(*entry_type));
      if (!kept) return std::unexpected(std::move(kept).error());
    }
    offset += kEntryHeadSize + *key_length + *value_length;
  }
  auto added = append_metadata_entry(out, key, value, type);
  if (!added) return std::unexpected(std::move(added).error());
  return out;
}

}  // namespace vossel::store_handles
