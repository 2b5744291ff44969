/*
 * Builds metadata blocks, either by setting one entry in an existing vector or by writing a new
 * block with one entry replaced. Both ways end in append_metadata_entry, which checks the size
 * limit before touching the block, writes the header if the block is empty, and then overwrites an
 * entry or adds one at the end through push_entry. The layout matches what the readers walk: a
 * header of two u32s (magic, version), then a 12-byte head, key and value per entry.
 */
#include "vossel/store_handles/metadata_entries.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

namespace {

constexpr std::size_t kBlockHeaderSize = 8;
constexpr std::size_t kBlockEntryHeadSize = 12;
constexpr std::size_t kBlockGrowth = 4'000;

std::optional<MetadataError> entry_over_limit(std::string_view key, std::span<const std::uint8_t> value) {
  // The 20 is the 8-byte header plus the 12-byte entry head, so needed is the size of a block
  // holding this entry alone. A 6-byte key with a 16-byte value needs 42. What the block already
  // holds is not counted.
  const std::uint64_t needed = std::uint64_t{key.size()} + value.size() + 20;
  if (needed <= kMetadataEntryLimit) return std::nullopt;
  return MetadataError::make(error_set::Oversized{
      "metadata entry needing " + std::to_string(needed) + " bytes exceeds the whole " +
      std::to_string(kMetadataEntryLimit) +
      " byte metadata limit; store large values as separate blobs and reference them via hash"});
}

// Expects an empty block, because the header is appended and has to land at offset 0.
void start_block(std::vector<std::uint8_t>& block) {
  block.reserve(kBlockGrowth);
  put_u32(block, state::kMetadataMagic);
  put_u32(block, state::kMetadataVersion);
}

// key and value must not point into block: the reserve may move its storage and leave them
// dangling.
void push_entry(std::vector<std::uint8_t>& block, std::string_view key, std::span<const std::uint8_t> value,
                MetadataValueType type) {
  const std::size_t entry_size = kBlockEntryHeadSize + key.size() + value.size();
  // Room is added in steps of at least 4,000 bytes so that small entries do not each reallocate.
  // With 3,990 of 4,000 bytes used, a 24-byte entry does not fit and the reserve asks for 7,990.
  if (block.capacity() - block.size() < entry_size) block.reserve(block.size() + std::max(entry_size, kBlockGrowth));
  put_u32(block, static_cast<std::uint32_t>(key.size()));
  put_u32(block, static_cast<std::uint32_t>(value.size()));
  put_u32(block, static_cast<std::uint32_t>(type));
  block.insert(block.end(), key.begin(), key.end());
  block.insert(block.end(), value.begin(), value.end());
}

}  // namespace

std::expected<void, MetadataError> append_metadata_entry(std::vector<std::uint8_t>& block, std::string_view key,
                                                         std::span<const std::uint8_t> value,
                                                         MetadataValueType type) {
  if (auto refused = entry_over_limit(key, value)) return std::unexpected(std::move(*refused));
  if (block.empty()) {
    start_block(block);
  } else if (block.size() > kBlockHeaderSize) {
    // The first entry under `key` is the one to set: the same value length
    // is overwritten where it stands, another length is cut out and the new
    // entry goes to the end.
    std::size_t offset = kBlockHeaderSize;
    while (offset + kBlockEntryHeadSize <= block.size()) {
      const std::uint32_t key_length = *base::load_le<std::uint32_t>(block, offset);
      const std::uint32_t value_length = *base::load_le<std::uint32_t>(block, offset + 4);
      const std::uint64_t size = kBlockEntryHeadSize + std::uint64_t{key_length} + value_length;
      if (size > block.size() - offset) break;
      const std::string_view entry_key(reinterpret_cast<const char*>(block.data() + offset + kBlockEntryHeadSize),
                                       key_length);
      if (entry_key == key) {
        // For the 6-byte key "branch" holding 4 bytes, a new 4-byte value keeps the entry's place,
        // while a 6-byte one cuts out the old 22 bytes and puts a 24-byte entry at the end.
        if (value_length == value.size()) {
          // The type is rewritten along with the value, since equal lengths can carry different
          // types, such as a hash and 32 plain bytes.
          base::store_le<std::uint32_t>(std::span<std::uint8_t>(block), offset + 8, static_cast<std::uint32_t>(type));
          std::copy(value.begin(), value.end(),
                    block.begin() + static_cast<std::ptrdiff_t>(offset + kBlockEntryHeadSize + key_length));
          return {};
        }
        block.erase(block.begin() + static_cast<std::ptrdiff_t>(offset),
                    block.begin() + static_cast<std::ptrdiff_t>(offset + size));
        break;
      }
      offset += static_cast<std::size_t>(size);
    }
  }
  push_entry(block, key, value, type);
  return {};
}

std::expected<void, MetadataError> set_metadata_entry(std::vector<std::uint8_t>& block, std::string_view key,
                                                      std::span<const std::uint8_t> value, MetadataValueType type) {
  // Setting and appending are one operation, because appending already replaces an entry under the
  // same key.
  return append_metadata_entry(block, key, value, type);
}

std::expected<std::vector<std::uint8_t>, MetadataError> replace_metadata_entry(std::span<const std::uint8_t> block,
                                                                               std::string_view key,
                                                                               std::span<const std::uint8_t> value,
                                                                               MetadataValueType type) {
  constexpr std::size_t kHeaderSize = 8;
  constexpr std::size_t kEntryHeadSize = 12;
  // The source block is only read. Its header is not copied: start_block writes a new one as soon
  // as there is an entry to keep.
  std::vector<std::uint8_t> out;
  std::size_t offset = kHeaderSize;
  while (offset + kEntryHeadSize <= block.size()) {
    const auto key_length = base::load_le<std::uint32_t>(block, offset);
    const auto value_length = base::load_le<std::uint32_t>(block, offset + 4);
    const auto entry_type = base::load_le<std::uint32_t>(block, offset + 8);
    // A type of 0 is the zeroed rest of a working block: the list ends.
    if (!key_length || !value_length || !entry_type || *entry_type == 0) break;
    const std::size_t remaining = block.size() - offset - kEntryHeadSize;
    // The sum is taken in 64 bits so that two large lengths cannot wrap to a small number and
    // pass. The loop condition keeps remaining from wrapping.
    if (std::uint64_t{*key_length} + *value_length > remaining) break;
    const auto entry_key = block.subspan(offset + kEntryHeadSize, *key_length);
    const auto entry_value = block.subspan(offset + kEntryHeadSize + *key_length, *value_length);
    const std::string_view entry_name(reinterpret_cast<const char*>(entry_key.data()), entry_key.size());
    // Other entries are copied as they stand: setting them would let a
    // later repeat of a key take the place of the first one readers see.
    if (entry_name != key) {
      // An oversized entry among those being kept fails the whole replacement; no partial block is
      // returned.
      if (auto refused = entry_over_limit(entry_name, entry_value)) return std::unexpected(std::move(*refused));
      if (out.empty()) start_block(out);
      push_entry(out, entry_name, entry_value, static_cast<MetadataValueType>(*entry_type));
    }
    offset += kEntryHeadSize + *key_length + *value_length;
  }
  // No entry under key was copied, so this adds the new one at the end, and writes the header too
  // if nothing else was kept.
  auto added = append_metadata_entry(out, key, value, type);
  if (!added) return std::unexpected(std::move(added).error());
  return out;
}

}  // namespace vossel::store_handles
