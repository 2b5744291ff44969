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

}  // namespace vossel::store_handles
