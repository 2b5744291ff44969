/*
 * Cuts one rule line per call out of decoded text, with the caller keeping the position and line
 * count between calls.
 */
#include "filter_lines.hpp"

#include "vossel/error_set/utf8.hpp"

namespace vossel::filter {

bool next_filter_line(std::string_view text, std::size_t& pos, std::uint32_t& line_number, FilterLine& out) {
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = error_set::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    out.number = line_number;
    out.inclusion = line.front() == '!';
    if (out.inclusion) line.remove_prefix(1);
    out.written = line;
    // The escape is removed after the inclusion mark, so `!\!a` is an inclusion of the name `!a`,
    // while `\!a` gives the same name with `inclusion` unset.
    if (line.starts_with("\\!")) line.remove_prefix(1);
    out.text = line;
    return true;
  }
  return false;
}

}  // namespace vossel::filter
