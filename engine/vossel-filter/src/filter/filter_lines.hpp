#pragma once
// Splitting decoded filter text into rule lines.

#include <cstdint>
#include <string_view>

namespace vossel::filter {

struct FilterLine {
  std::uint32_t number = 0;  // from 1
  bool inclusion = false;    // the line started with '!'
  std::string_view text;     // after the '!' and one "\!" escape
  std::string_view written;  // after the '!' only, as the file holds it
};

// The next rule line at or after `pos` (advanced past it): lines end at LF
// (one CR before it dropped), Unicode white space is trimmed from both ends,
// blank lines and lines starting with '#' are skipped. False at the end.
bool next_filter_line(std::string_view text, std::size_t& pos, std::uint32_t& line_number, FilterLine& out);

}  // namespace vossel::filter
