#pragma once
// Reading a fragment list as content windows. A list payload is a run of
// 40-byte entries (hash, offset_content as a little-endian u64) with no
// header; trailing bytes that do not fill an entry are ignored. Offsets are
// absolute within the whole content. Entry i covers [offset_i, offset_i+1),
// the last one up to the list end (first offset + the list's size_content).
// Every function here checks what it reads before using it and never reads
// past the payload. Entries are decoded byte by byte, so a payload needs no
// particular alignment. Plain functions, no state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vossel/content/fragment_list.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::defrag {

using error_set::StorageError;

inline constexpr std::size_t kListEntrySize = content::kFragmentListEntrySize;

inline constexpr const char* kNotIncreasing =
    "fragment list offset_content is not strictly increasing inside content window";
inline constexpr const char* kZeroSizeChunk = "fragment list chunk has zero size";
inline constexpr const char* kListBaseOverflow = "fragment list base_offset + total_content_size overflows u64";
inline constexpr const char* kSublistOffsetOverflow = "fragment sublist offset + content size overflows u64";

// The entries of one list payload (a view; the payload outlives it).
struct ListEntries {
  std::span<const std::uint8_t> bytes;

  std::size_t count() const { return bytes.size() / kListEntrySize; }
  // Requires index < count().
  content::FragmentListEntry at(std::size_t index) const { return content::decode_list_entry(bytes, index); }
  bool empty() const { return count() == 0; }
  std::uint64_t first_offset() const { return at(0).offset_content; }
};

struct ContentWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start; }
};

// Entry `index`'s window, checked: a zero hash, a window that ends before it
// starts or one of zero length fails. Requires index < entries.count().
std::expected<ContentWindow, StorageError> entry_content_window(const ListEntries& entries, std::size_t index,
                                                                std::uint64_t list_end);

struct Overlap {
  bool found = false;
  std::size_t first = 0;
  std::size_t last_end = 0;  // one past the last overlapping entry
};

// Validates every entry in index order (also those outside the range; the
// first failure ends the search) and finds the entries whose windows overlap
// [range_start, range_end).
std::expected<Overlap, StorageError> find_overlapping_entries(const ListEntries& entries, std::uint64_t list_end,
                                                              std::uint64_t range_start, std::uint64_t range_end);

// Checks that a sublist stands for exactly the window its parent entry gives
// it: non-zero parent hash, parent offset at the window start, a non-empty
// sublist of non-zero size that starts at the parent's offset and ends at the
// window end.
std::expected<void, StorageError> check_sublist_against_entry(const content::FragmentListEntry& parent,
                                                              const ListEntries& sublist,
                                                              std::uint64_t sublist_size_content,
                                                              ContentWindow window);

// Sets `out` to a + b; true (and `out` unusable) when the sum overflows u64.
inline bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

}  // namespace vossel::defrag
