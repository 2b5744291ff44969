/*
 * Byte-level text helpers for trimming, comparing names, checking UTF-8, spotting characters an
 * INI value cannot carry, and parsing numbers. None of them allocates: the trim functions return
 * views into the caller's text, which must outlive the result. Trimming peels off one white-space
 * character at a time, using the length that leading_space_len or trailing_space_len reports until
 * that is 0.
 */
#include "text_rules.hpp"

#include <array>
#include <limits>

namespace tw2::settings::detail {
namespace {

// UTF-8 encodings of the white-space characters beyond ASCII.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte length of the one white-space character at the front, or 0 if there is none; the 0 is what
// ends the loop in trim_start.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  for (auto w : kMoreWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Compares whole encodings, so a last byte that merely equals the end of one is not cut off.
std::size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  for (auto w : kMoreWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

char ascii_lower(char c) {
  // Written out by hand so that the locale has no say and bytes above ASCII stay as they are.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must precede the reads of p[i + 1] and beyond: a sequence cut off by the end of the text is
    // refused here.
    if (n - i < len) return false;
    // Only the second byte has a range that depends on the first; later ones take the full 80 to
    // BF.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool has_comment_mark(std::string_view text) {
  // Starts at 1 because a mark needs a blank before it, so "#dev" is not reported.
  for (std::size_t i = 1; i < text.size(); ++i)
    if ((text[i] == ';' || text[i] == '#') && (text[i - 1] == ' ' || text[i - 1] == '\t')) return true;
  return false;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Refuses a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so value never wraps. At 1844674407370955161 a further 5 still
    // fits and gives the maximum, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tw2::settings::detail
