#include "vossel/file_ops/metadata_events.hpp"

#include <cstring>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/metadata_addresses.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kEntryHeadSize = 12;

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fills the value of `entry` from `value`; false when it does not fit the type.
bool decode_value(MetadataEntryEvent& entry, std::span<const std::uint8_t> value) {
  auto fixed = [&](std::size_t length) {
    if (value.size() != length) return false;
    std::memcpy(entry.fixed.data(), value.data(), length);
    return true;
  };
  switch (entry.type) {
    case 1: return fixed(48);
    case 3: return fixed(16);
    case 4: return fixed(32);
    case 2:
      if (value.size() != 1) return false;
      entry.flag = value[0] != 0;
      return true;
    case 5:
      if (value.size() != 8) return false;
      for (std::size_t i = 0; i < 8; ++i) entry.number |= static_cast<std::uint64_t>(value[i]) << (8 * i);
      return true;
    case 6:
      if (!error_set::is_valid_utf8(as_text(value))) return false;
      entry.text = storage::EventText::copy(as_text(value));
      return true;
    case 255:
      entry.bytes.assign(value.begin(), value.end());
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<MetadataEntryEvent> decode_metadata_entries(std::span<const std::uint8_t> blob) {
  std::vector<MetadataEntryEvent> out;
  if (blob.size() < kHeaderSize + kEntryHeadSize) return out;
  std::size_t at = kHeaderSize;
  while (blob.size() - at >= kEntryHeadSize) {
    const std::uint64_t key_length = read_u32(blob, at);
    const std::uint64_t value_length = read_u32(blob, at + 4);
    const std::uint32_t type = read_u32(blob, at + 8);
    const std::size_t body = at + kEntryHeadSize;
    if (key_length + value_length > blob.size() - body) break;
    const auto key = blob.subspan(body, key_length);
    const auto value = blob.subspan(body + key_length, value_length);
    at = body + key_length + value_length;
    if (!error_set::is_valid_utf8(as_text(key))) continue;
    MetadataEntryEvent entry;
    entry.type = type;
    if (!decode_value(entry, value)) continue;
    entry.key = storage::EventText::copy(as_text(key));
    out.push_back(std::move(entry));
  }
  return out;
}

void collect_metadata_entries(std::span<const std::uint8_t> blob) {
  for (auto& entry : decode_metadata_entries(blob))
    storage::emit_engine_event(storage::EngineEvent{kMetadataEntryEventKind, std::any(std::move(entry))});
}

asio::awaitable<std::expected<void, error_set::FileInfoError>> send_metadata_entries(const state::StoreAccess& access,
                                                                                     const state::Hash32& hash) {
  if (state::is_zero_hash(hash)) co_return std::expected<void, error_set::FileInfoError>{};
  auto reading = state::read_metadata_blob(access, hash);
  auto blob = co_await std::move(reading);
  if (!blob) co_return std::unexpected(error_set::FileInfoError(std::move(blob).error()));
  collect_metadata_entries(*blob);
  co_return std::expected<void, error_set::FileInfoError>{};
}

}  // namespace vossel::file_ops
