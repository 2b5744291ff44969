#include "vossel/defrag/list_window.hpp"

#include <algorithm>
#include <string>

namespace vossel::defrag {

namespace {

bool zero_hash(const storage::Hash32& hash) { return storage::is_zero_hash(hash); }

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
  Overlap out;
  for (std::size_t i = 0; i < entries.count(); ++i) {
    auto window = entry_content_window(entries, i, list_end);
    if (!window) return std::unexpected(std::move(window).error());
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
  if (end != window.end) {
    return std::unexpected(StorageError::internal(
        "fragment sublist at content offset " + std::to_string(window.start) + " expands to " +
        std::to_string(sublist_size_content) + " bytes but its parent's list gives it " +
        std::to_string(window.length())));
  }
  return {};
}

}  // namespace vossel::defrag
