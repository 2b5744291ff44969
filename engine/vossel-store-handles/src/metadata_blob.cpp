/*
 * Walks, edits and decodes metadata blobs: an 8-byte header, then entries packed back to back. An
 * entry is a 12-byte head of three little-endian u32s (key length, value length, tag) followed by
 * key and value bytes. blob_entry_at refuses an entry that would run past the end, so a walk stops
 * there without an error. Removal compacts the vector in place, the typed getters copy fixed-size
 * values found through find_metadata_value, and decode_metadata_value makes typed entries that are
 * emitted as events.
 */
#include "vossel/store_handles/metadata_blob.hpp"

#include <algorithm>

#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store_handles {
namespace {

constexpr std::size_t kBlobHeaderSize = 8;
constexpr std::size_t kBlobEntryHeadSize = 12;

// Borrowed view of one entry: key and value point into the blob and are valid only while its bytes
// stay put. size covers head, key and value, so offset + size is where the next entry starts.
struct BlobEntry {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint32_t tag = 0;
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
};

// The whole entry at `offset`, or none when it would run past the end.
std::optional<BlobEntry> blob_entry_at(std::span<const std::uint8_t> blob, std::size_t offset) {
  if (offset > blob.size() || blob.size() - offset < kBlobEntryHeadSize) return std::nullopt;
  const std::uint64_t key_length = *base::load_le<std::uint32_t>(blob, offset);
  const std::uint64_t value_length = *base::load_le<std::uint32_t>(blob, offset + 4);
  const std::uint32_t tag = *base::load_le<std::uint32_t>(blob, offset + 8);
  // The lengths are widened to 64 bits so their sum cannot wrap: 0xFFFFFFFF and 1 give 0x100000000
  // and are refused, where a 32-bit sum would be 0 and pass.
  if (key_length + value_length > blob.size() - offset - kBlobEntryHeadSize) return std::nullopt;
  BlobEntry entry;
  entry.offset = offset;
  entry.size = static_cast<std::size_t>(kBlobEntryHeadSize + key_length + value_length);
  entry.tag = tag;
  entry.key = blob.subspan(offset + kBlobEntryHeadSize, static_cast<std::size_t>(key_length));
  entry.value = blob.subspan(offset + kBlobEntryHeadSize + key_length, static_cast<std::size_t>(value_length));
  return entry;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// 0, 7 and 254, for example, are refused. decode_metadata_value casts to MetadataValueType after
// this test, and its switch has no default branch.
bool is_known_tag(std::uint32_t tag) { return (tag >= 1 && tag <= 6) || tag == 255; }

MetadataError unknown_value_type() { return MetadataError::internal("unknown metadata value type"); }
MetadataError value_type_mismatch() { return MetadataError::internal("metadata type mismatch"); }
MetadataError metadata_key_missing() { return MetadataError::make(error_set::FileNotFound{"metadata key"}); }

// strip_commit_metadata drops these even when the caller's keep list names them.
constexpr std::string_view kCommitSpecificKeys[] = {
    "message",           "timestamp",     "branch",        "committed-by",      "merged-by",
    "cherry-picked-from", "reverted-from", "restored-from", "fast-forward-merge",
};

// Drops the entries `drop` picks, compacting over them; returns how many.
template <class Drop>
std::size_t drop_entries(std::vector<std::uint8_t>& block, Drop drop) {
  if (block.size() <= kBlobHeaderSize) return 0;
  std::size_t removed = 0;
  std::size_t read = kBlobHeaderSize;
  // read passes over all whole entries and write only over kept ones, so write stays at or behind
  // read and a copy never overwrites bytes still to be read. With entries of 20 and 15 bytes at 8
  // and 28, dropping the first copies the second to 8 and the block ends at 23.
  std::size_t write = kBlobHeaderSize;
  while (auto entry = blob_entry_at(block, read)) {
    if (drop(*entry)) {
      ++removed;
    } else {
      if (write != read) std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(read), entry->size,
                                     block.begin() + static_cast<std::ptrdiff_t>(write));
      write += entry->size;
    }
    read += entry->size;
  }
  if (removed == 0) return 0;
  // Bytes after the last whole entry (a torn tail) move along unchanged.
  const std::size_t tail = block.size() - read;
  std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(read), tail, block.begin() + static_cast<std::ptrdiff_t>(write));
  block.resize(write + tail);
  return removed;
}

}  // namespace

// Repeats of the key go too; the result tells whether at least one entry was dropped.
bool remove_metadata_key(std::vector<std::uint8_t>& block, std::string_view key) {
  return drop_entries(block, [&](const BlobEntry& entry) { return as_text(entry.key) == key; }) > 0;
}

// A key that is not valid UTF-8 is dropped first, then a commit-specific one, and the rest only if
// keep holds a list that lacks them. With the list {"message", "owner"}, "owner" stays while
// "message" and "size" go; with no list, both "owner" and "size" stay.
std::size_t strip_commit_metadata(std::vector<std::uint8_t>& block, const MetadataKeepSet& keep) {
  const auto* list = std::get_if<std::vector<std::string>>(&keep);
  const std::size_t removed = drop_entries(block, [&](const BlobEntry& entry) {
    const std::string_view key = as_text(entry.key);
    if (!error_set::is_valid_utf8(key)) return true;
    if (std::ranges::find(kCommitSpecificKeys, key) != std::end(kCommitSpecificKeys)) return true;
    return list != nullptr && std::ranges::find(*list, key) == list->end();
  });
  // A bare header becomes an empty block, even when nothing was removed. append_metadata_entry
  // then writes a fresh header, and poll_write_metadata returns without storing anything.
  if (block.size() == kBlobHeaderSize) block.clear();
  return removed;
}

// The first entry under key wins, and its value still points into blob. Unlike
// find_metadata_value, a match with an unknown tag is an error here; unknown tags under other keys
// are stepped over.
std::expected<MetadataValue, MetadataError> find_metadata_entry(std::span<const std::uint8_t> blob,
                                                                std::string_view key) {
  if (blob.empty()) return std::unexpected(metadata_key_missing());
  std::size_t offset = kBlobHeaderSize;
  while (auto entry = blob_entry_at(blob, offset)) {
    if (as_text(entry->key) == key) {
      if (!is_known_tag(entry->tag)) return std::unexpected(unknown_value_type());
      return MetadataValue{entry->tag, entry->value};
    }
    offset += entry->size;
  }
  return std::unexpected(metadata_key_missing());
}

namespace {

// Copies the value into an array that no longer depends on blob. Length alone decides: exactly N
// bytes are returned whatever the tag, any other length is a type mismatch.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, MetadataError> fixed_value(std::span<const std::uint8_t> blob,
                                                                      std::string_view key) {
  auto found = find_metadata_value(blob, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (found->bytes.size() != N) return std::unexpected(value_type_mismatch());
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(found->bytes, out.begin());
  return out;
}

}  // namespace

std::expected<std::uint64_t, MetadataError> get_metadata_u64_value(std::span<const std::uint8_t> blob,
                                                                   std::string_view key) {
  auto bytes = fixed_value<8>(blob, key);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return *base::load_le<std::uint64_t>(std::span<const std::uint8_t>(*bytes), 0);
}

std::expected<std::array<std::uint8_t, 32>, MetadataError> get_metadata_hash_value(std::span<const std::uint8_t> blob,
                                                                                  std::string_view key) {
  return fixed_value<32>(blob, key);
}

std::expected<storage::Address, MetadataError> get_metadata_address_value(std::span<const std::uint8_t> blob,
                                                                         std::string_view key) {
  auto bytes = fixed_value<48>(blob, key);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  storage::Address address;
  std::copy_n(bytes->begin(), 32, address.hash.begin());
  std::copy_n(bytes->begin() + 32, 16, address.tail.begin());
  return address;
}

std::expected<MetadataEntry, MetadataError> decode_metadata_value(std::span<const std::uint8_t> key,
                                                                 std::span<const std::uint8_t> value,
                                                                 std::uint32_t tag) {
  if (!is_known_tag(tag)) return std::unexpected(unknown_value_type());
  if (!error_set::is_valid_utf8(as_text(key))) return std::unexpected(value_type_mismatch());
  MetadataEntry entry;
  entry.key = std::string(as_text(key));
  entry.type = static_cast<MetadataValueType>(tag);
  // Shared by the three fixed-size types. A 16-byte id fills just the front of entry.fixed, and a
  // wrong length returns before anything is written.
  const auto fixed = [&](std::size_t length) -> bool {
    if (value.size() != length) return false;
    std::copy(value.begin(), value.end(), entry.fixed.begin());
    return true;
  };
  switch (entry.type) {
    case MetadataValueType::Address:
      if (!fixed(48)) return std::unexpected(value_type_mismatch());
      break;
    case MetadataValueType::Id:
      if (!fixed(16)) return std::unexpected(value_type_mismatch());
      break;
    case MetadataValueType::Hash:
      if (!fixed(32)) return std::unexpected(value_type_mismatch());
      break;
    case MetadataValueType::Bool:
      if (value.size() != 1) return std::unexpected(value_type_mismatch());
      entry.flag = value[0] != 0;
      break;
    case MetadataValueType::U64:
      if (value.size() != 8) return std::unexpected(value_type_mismatch());
      entry.number = *base::load_le<std::uint64_t>(value, 0);
      break;
    case MetadataValueType::Text:
      if (!error_set::is_valid_utf8(as_text(value))) return std::unexpected(value_type_mismatch());
      entry.bytes.assign(value.begin(), value.end());
      break;
    case MetadataValueType::Bytes:
      entry.bytes.assign(value.begin(), value.end());
      break;
  }
  return entry;
}

std::vector<MetadataEntry> decodable_metadata_entries(std::span<const std::uint8_t> blob) {
  std::vector<MetadataEntry> entries;
  if (blob.size() < kBlobHeaderSize + kBlobEntryHeadSize) return entries;
  std::size_t offset = kBlobHeaderSize;
  while (auto entry = blob_entry_at(blob, offset)) {
    // An entry that does not decode is left out without ending the walk, since its size comes from
    // its head. A zeroed head counts as a 12-byte entry with tag 0: it is skipped and reading
    // resumes 12 bytes on.
    if (auto decoded = decode_metadata_value(entry->key, entry->value, entry->tag)) entries.push_back(std::move(*decoded));
    offset += entry->size;
  }
  return entries;
}

void collect_metadata_entries(std::span<const std::uint8_t> blob) {
  // The temporary vector lives until the loop ends, so each entry can be moved into its event;
  // events go out in blob order.
  for (MetadataEntry& entry : decodable_metadata_entries(blob)) {
    storage::emit_engine_event(storage::EngineEvent{kMetadataEntryEventKind, std::any(std::move(entry))});
  }
}

// access and blob are borrowed across the suspension, so the caller must keep both alive until the
// coroutine finishes.
asio::awaitable<std::expected<std::array<std::uint8_t, 32>, MetadataError>> poll_write_metadata(
    const state::StoreAccess& access, std::span<const std::uint8_t> blob) {
  if (blob.empty()) co_return std::array<std::uint8_t, 32>{};
  // This limit covers the whole blob. entry_over_limit looks at one entry at a time, so many small
  // entries can still add up to a refusal here.
  if (blob.size() > kMetadataEntryLimit) {
    co_return std::unexpected(MetadataError::make(error_set::Oversized{
        "metadata size " + std::to_string(blob.size()) + " exceeds " + std::to_string(kMetadataEntryLimit) +
        " byte limit; store large values as separate blobs and reference them via hash"}));
  }
  auto stored = co_await state::store_state_record(access, blob);
  if (!stored) co_return std::unexpected(MetadataError(std::move(stored).error()).context("writing metadata"));
  co_return *stored;
}

}  // namespace vossel::store_handles
