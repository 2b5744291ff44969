#include "filter_lines.hpp"

#include "vossel/error_set/utf8.hpp"

namespace vossel::filter {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    const error_set::Utf8Sequence seq = error_set::decode_utf8_at(s, start);
    if (!seq.valid || !is_white_space(seq.code_point)) break;
    start += seq.length;
  }
  s.remove_prefix(start);
  // Trailing: step back to the start of the last character each time.
  while (!s.empty()) {
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80 && s.size() - at < 4) --at;
    const error_set::Utf8Sequence seq = error_set::decode_utf8_at(s, at);
    if (!seq.valid || at + seq.length != s.size() || !is_white_space(seq.code_point)) break;
    s.remove_suffix(seq.length);
  }
  return s;
}

}  // namespace

bool next_filter_line(std::string_view text, std::size_t& pos, std::uint32_t& line_number, FilterLine& out) {
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    out.number = line_number;
    out.inclusion = line.front() == '!';
    if (out.inclusion) line.remove_prefix(1);
    out.written = line;
    if (line.starts_with("\\!")) line.remove_prefix(1);
    out.text = line;
    return true;
  }
  return false;
}

}  // namespace vossel::filter
