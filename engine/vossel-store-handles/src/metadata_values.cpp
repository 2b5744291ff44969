/*
 * Finds a value by key in a metadata blob and reads it as an id, text or bool. The readers share
 * find_metadata_value for the walk and add their own checks of length, encoding or type, so a
 * missing key and an unsuitable value give different errors.
 */
#include "vossel/store_handles/metadata_values.hpp"

#include <algorithm>

#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::store_handles {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kEntryHeadSize = 12;

MetadataError missing_key() { return MetadataError::make(error_set::FileNotFound{"metadata key"}); }
MetadataError type_mismatch() { return MetadataError::internal("metadata type mismatch"); }

}  // namespace

// Returns the first match with its tag unchecked and its bytes still pointing into blob. An empty
// blob, or one cut short before the key, reports the key as missing.
std::expected<MetadataValue, MetadataError> find_metadata_value(std::span<const std::uint8_t> blob,
                                                                std::string_view key) {
  std::size_t offset = kHeaderSize;
  while (offset < blob.size()) {
    const auto key_length = base::load_le<std::uint32_t>(blob, offset);
    const auto value_length = base::load_le<std::uint32_t>(blob, offset + 4);
    const auto type = base::load_le<std::uint32_t>(blob, offset + 8);
    if (!key_length || !value_length || !type) break;
    // Cannot wrap: the type at offset + 8 was loaded, so at least 12 bytes are left.
    const std::size_t remaining = blob.size() - offset - kEntryHeadSize;
    if (std::uint64_t{*key_length} + *value_length > remaining) break;
    const auto entry_key = blob.subspan(offset + kEntryHeadSize, *key_length);
    const auto value = blob.subspan(offset + kEntryHeadSize + *key_length, *value_length);
    // The cast matters for keys beyond ASCII. Where char is signed, the byte 0xC3 is 195 on the
    // left but -61 on the right without it, and equal keys would not match.
    if (std::ranges::equal(entry_key, key, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return MetadataValue{*type, value};
    }
    offset += kEntryHeadSize + *key_length + *value_length;
  }
  return std::unexpected(missing_key());
}

std::expected<std::array<std::uint8_t, 16>, MetadataError> read_metadata_id16(std::span<const std::uint8_t> blob,
                                                                             std::string_view key) {
  auto found = find_metadata_value(blob, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->bytes.size() != 16) return std::unexpected(type_mismatch());
  std::array<std::uint8_t, 16> id{};
  std::ranges::copy(found->bytes, id.begin());
  return id;
}

// The view points into blob and must not outlive it. UTF-8 validity is tested, not the stored
// type.
std::expected<std::string_view, MetadataError> read_metadata_text(std::span<const std::uint8_t> blob,
                                                                  std::string_view key) {
  auto found = find_metadata_value(blob, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string_view text(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size());
  if (!error_set::is_valid_utf8(text)) return std::unexpected(type_mismatch());
  return text;
}

std::expected<bool, MetadataError> read_metadata_bool(std::span<const std::uint8_t> blob, std::string_view key) {
  auto found = find_metadata_value(blob, key);
  if (!found) return std::unexpected(std::move(found.error()));
  // Both tag and length must fit, so a one-byte text value is a mismatch.
  if (found->type != static_cast<std::uint32_t>(MetadataValueType::Bool) || found->bytes.size() != 1) {
    return std::unexpected(type_mismatch());
  }
  return found->bytes[0] != 0;
}

}  // namespace vossel::store_handles
