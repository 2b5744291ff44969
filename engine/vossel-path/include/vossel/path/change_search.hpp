#pragma once
// Binary searches over lists of change records sorted bytewise by the display
// text of each record's search path. The record type belongs to the diff
// code; `SearchPathOf` gives a record's search path text (its second path,
// or its first for kind code 2). No failure, no allocation.

#include <cstddef>
#include <span>
#include <string_view>

namespace vossel::path {

enum class SubtreeEdge { Start, End };

// True when search path `record` sorts below directory `directory` for the
// given edge. Start: records strictly below the directory are not lower;
// End: they are lower. Exposed for the templates below.
bool change_path_lower(std::string_view record, std::string_view directory, SubtreeEdge edge);

namespace detail {
template <class Record, class SearchPathOf, class Lower>
std::size_t first_not_lower(std::span<const Record> records, SearchPathOf search_path_of, Lower lower) {
  std::size_t low = 0;
  std::size_t high = records.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (lower(std::string_view(search_path_of(records[mid])))) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}
}  // namespace detail

// The index of the first record whose search path lies strictly below
// `directory` (starts with it and '/'); where such records would begin.
template <class Record, class SearchPathOf>
std::size_t change_subtree_start(std::span<const Record> records, std::string_view directory,
                                 SearchPathOf search_path_of) {
  return detail::first_not_lower(records, search_path_of, [directory](std::string_view r) {
    return change_path_lower(r, directory, SubtreeEdge::Start);
  });
}

// The index one past the last record whose search path lies strictly below
// `directory`.
template <class Record, class SearchPathOf>
std::size_t change_subtree_end(std::span<const Record> records, std::string_view directory,
                               SearchPathOf search_path_of) {
  return detail::first_not_lower(records, search_path_of, [directory](std::string_view r) {
    return change_path_lower(r, directory, SubtreeEdge::End);
  });
}

// The index of the first record whose path (`path_of`, plain bytewise order)
// is not below `text`.
template <class Record, class PathOf>
std::size_t sorted_path_lower_bound(std::span<const Record> records, std::string_view text, PathOf path_of) {
  return detail::first_not_lower(records, path_of, [text](std::string_view r) { return r < text; });
}

}  // namespace vossel::path
