#include "vossel/store_handles/metadata_entries.hpp"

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
  const std::size_t entry_size = 12 + key.size() + value.size();
  if (entry_size > kMetadataEntryLimit) {
    return std::unexpected(MetadataError::make(error_set::Oversized{
        "metadata entry " + std::string(key) + " of " + std::to_string(entry_size) + " bytes"}));
  }
  if (block.empty()) {
    put_u32(block, state::kMetadataMagic);
    put_u32(block, state::kMetadataVersion);
  }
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
