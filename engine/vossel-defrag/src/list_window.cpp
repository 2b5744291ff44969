/*
 * Turns the entries of a fragment list into the half-open content ranges they cover and finds the
 * entries a read range touches. An entry stores just a hash and a start offset, so its end comes
 * from the next entry or, for the last one, from the list end the caller passes in. A sublist is
 * also checked against the parent entry that points to it, so that both levels agree on where its
 * content starts and ends.
 */
#include "vossel/defrag/list_window.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace vossel::defrag {

namespace {

bool zero_hash(const storage::Hash32& hash) { return storage::is_zero_hash(hash); }

// Offsets are stored little-endian, so a big-endian host swaps the bytes. Copying with memcpy lets
// `at` have any alignment; eight bytes must be readable there.
std::uint64_t load_u64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Entry `index` as entry_content_window checks it, from the raw bytes: a list
// is validated whole for every range read from it, so this runs once per
// entry of the list per read, not once per entry read. None when the entry
// fails a check; entry_content_window then names the failure.
std::optional<ContentWindow> raw_entry_window(const std::uint8_t* list, std::size_t index, std::size_t count,
                                              std::uint64_t list_end) {
  const std::uint8_t* entry = list + index * kListEntrySize;
  // The OR of the four words is zero exactly when all 32 hash bytes are zero, whatever the byte
  // order.
  const std::uint64_t hash_bits =
      load_u64(entry) | load_u64(entry + 8) | load_u64(entry + 16) | load_u64(entry + 24);
  const std::uint64_t start = load_u64(entry + 32);
  // The offset follows the 32-byte hash. With offsets 0 and 100 and a list end of 150, entry 0
  // covers 0..100 and entry 1, the last, covers 100..150.
  const std::uint64_t end = index + 1 < count ? load_u64(entry + kListEntrySize + 32) : list_end;
  if (hash_bits == 0 || end <= start) return std::nullopt;
  return ContentWindow{start, end};
}

}  // namespace

std::expected<ContentWindow, StorageError> entry_content_window(const ListEntries& entries, std::size_t index,
                                                                std::uint64_t list_end) {
  const auto entry = entries.at(index);
  if (zero_hash(entry.hash)) {
    return std::unexpected(StorageError::internal("fragment list entry " + std::to_string(index) +
                                                  " at content offset " + std::to_string(entry.offset_content) +
                                                  " has a zero hash"));
  }
  const std::uint64_t end = index + 1 < entries.count() ? entries.at(index + 1).offset_content : list_end;
  if (end < entry.offset_content) return std::unexpected(StorageError::internal(kNotIncreasing));
  if (end == entry.offset_content) return std::unexpected(StorageError::internal(kZeroSizeChunk));
  return ContentWindow{entry.offset_content, end};
}

std::expected<Overlap, StorageError> find_overlapping_entries(const ListEntries& entries, std::uint64_t list_end,
                                                              std::uint64_t range_start, std::uint64_t range_end) {
  static_assert(kListEntrySize == 40 && sizeof(storage::Hash32) == 32);
  Overlap out;
  const std::size_t count = entries.count();
  for (std::size_t i = 0; i < count; ++i) {
    auto window = raw_entry_window(entries.bytes.data(), i, count, list_end);
    // Both checks must refuse the same entries: error() is read without testing for a value, so an
    // entry refused above but accepted by entry_content_window would be undefined behaviour here.
    if (!window) return std::unexpected(entry_content_window(entries, i, list_end).error());
    // Strict comparison of half-open ranges: a read of 90..120 over entries 0..100 and 100..150
    // matches both, giving first 0 and last_end 2, while an empty read 40..40 matches none. The
    // loop has no early exit on a match, so a damaged entry behind the range still fails the read.
    if (std::max(window->start, range_start) < std::min(window->end, range_end)) {
      if (!out.found) out.first = i;
      out.found = true;
      out.last_end = i + 1;
    }
  }
  return out;
}

std::expected<void, StorageError> check_sublist_against_entry(const content::FragmentListEntry& parent,
                                                              const ListEntries& sublist,
                                                              std::uint64_t sublist_size_content,
                                                              ContentWindow window) {
  const std::string at = std::to_string(parent.offset_content);
  if (zero_hash(parent.hash)) {
    return std::unexpected(
        StorageError::internal("fragment list entry at content offset " + std::to_string(window.start) +
                               " has a zero hash"));
  }
  if (parent.offset_content != window.start || window.end < parent.offset_content) {
    return std::unexpected(StorageError::internal("fragment list entry at content offset " + at +
                                                  " is given the window " + std::to_string(window.start) + ".." +
                                                  std::to_string(window.end)));
  }
  if (sublist.empty()) return std::unexpected(StorageError::internal("fragment sublist at offset " + at + " is empty"));
  if (sublist_size_content == 0) {
    return std::unexpected(StorageError::internal("fragment sublist at offset " + at + " expands to zero bytes"));
  }
  if (sublist.first_offset() != parent.offset_content) {
    return std::unexpected(StorageError::internal("fragment sublist starts at " +
                                                  std::to_string(sublist.first_offset()) +
                                                  " but its parent entry places it at " + at));
  }
  std::uint64_t end = 0;
  if (add_overflows(parent.offset_content, sublist_size_content, end)) {
    return std::unexpected(StorageError::internal(kSublistOffsetOverflow));
  }
  // A sublist that starts at 100 and expands to 50 bytes fits the window 100..150; 49 or 51 bytes
  // are refused.
  if (end != window.end) {
    return std::unexpected(StorageError::internal(
        "fragment sublist at content offset " + std::to_string(window.start) + " expands to " +
        std::to_string(sublist_size_content) + " bytes but its parent's list gives it " +
        std::to_string(window.length())));
  }
  return {};
}

}  // namespace vossel::defrag
