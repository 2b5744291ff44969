#pragma once
// Added and removed lines between two versions of a text file, as a line
// diff counts them (git's numstat for the same pair): the shortest edit
// script's insertions and deletions. Content with a NUL byte in its first
// 8000 bytes is binary and counts nothing.

#include <cstdint>
#include <string_view>

namespace tw2::vossel_bridge {

struct LineCounts {
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool is_binary = false;
};

bool looks_binary(std::string_view content);

// Lines end at "\n"; a last line without one is a line too, and differs
// from the same text with one. Past `max_edits` differing lines the counts
// are those of the changed middle taken whole (an upper bound), so a
// rewritten large file costs no more than a bounded search.
LineCounts count_changed_lines(std::string_view before, std::string_view after, std::uint32_t max_edits = 4000);

}  // namespace tw2::vossel_bridge
