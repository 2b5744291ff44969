/*
 * Text primitives for handling git output: UTF-8 checking and repair, trimming, splitting, number
 * parsing and matching. The Unicode helpers rest on one sequence scanner, which the decoder, the
 * validity check and the lossy conversion share, so they agree on what is well formed. Functions
 * that return string views point into the caller's text and copy nothing, so that text must
 * outlive the result. Number parsers report bad or overflowing input as an empty optional instead
 * of throwing.
 */
#include "tw2/git/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "vossel/error_set/debug_form.hpp"

namespace tw2::git {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 and in `bad` the length
// of the maximal ill-formed subpart (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // The bounds apply to the second byte only; later bytes use the full continuation range. Lead
  // bytes C0 and C1 are refused outright because they could only start overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 and F0 need a raised lower bound to shut out overlong forms. ED has a lowered upper bound
    // to exclude surrogates, and F4 one to stay within U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      // The k bytes before the mismatch form one bad unit: for E2 82 41 the test fails at k = 2,
      // so two bytes are reported and 41 is read afresh.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the code point at `i` of valid UTF-8 (caller checked) and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t bad = 0;
  len = utf8_seq(s, i, bad);
  // Ill-formed input gives the replacement character with length 1, so loops that add len still
  // move forward.
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  // The lead byte gives its low bits and each following byte adds six: E2 80 83 yields 0x2, then
  // 0x80, then 0x2003.
  char32_t cp = (len == 2) ? (b0 & 0x1F) : (len == 3) ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Each of these characters lies below U+10000 and takes at most three bytes in UTF-8, which
// space_before relies on. The range ends at 200A, so the zero-width space U+200B is not included.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t got = 0;
    char32_t c = decode_at(s, start, got);
    // The decoded length must fill the gap exactly. For a space followed by a stray byte 80, the
    // decoder reports 1 while len is 2, so the stray byte is not taken for white space.
    return (got == len && is_unicode_space(c)) ? len : 0;
  }
  return 0;
}

// Git's field separators; vertical tab is not among them, so it stays inside a field.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_seq(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// "refs/heads/feature/x" followed by a newline gives "feature/x". Anything outside refs/heads/, or
// the bare prefix, gives no branch.
std::optional<std::string> branch_of_head_ref(std::string_view symbolic_ref_output) {
  constexpr std::string_view kHeads = "refs/heads/";
  const std::string_view ref = trim(symbolic_ref_output);
  if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) return std::nullopt;
  return std::string(ref.substr(kHeads.size()));
}

// Each maximal ill-formed part becomes one U+FFFD, so "a", FF, "b" becomes "a", EF BF BD, "b".
std::string utf8_lossy(std::string_view bytes) {
  // Valid runs are copied whole: this sits on the path of every listed file.
  std::size_t i = 0, run_start = 0;
  std::string out;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_seq(bytes, i, bad);
    if (n != 0) {
      i += n;
      continue;
    }
    if (out.empty()) out.reserve(bytes.size() + 2);
    out.append(bytes.substr(run_start, i - run_start));
    out += "\xEF\xBF\xBD";
    i += bad;
    run_start = i;
  }
  // run_start leaves 0 only after a replacement, as bad is at least 1, so 0 means the input was
  // valid throughout.
  if (run_start == 0) return std::string(bytes);
  out.append(bytes.substr(run_start));
  return out;
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Ill-formed bytes decode to U+FFFD, which is not white space, so trimming stops at them and keeps
// them.
std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t c = decode_at(text, i, len);
    if (!is_unicode_space(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lowers ASCII letters plus the two non-ASCII characters whose lower case contains an ASCII
// letter; other text is unchanged. The length can change, three bytes to one for the Kelvin sign
// and two to three for the dotted I, so offsets in the result do not fit the original.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs of separators count as one, and there are no empty fields, unlike with split.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// and empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// A final newline does not add an empty line, and empty text gives no lines. Blank lines in
// between are kept, and one carriage return is removed from each line end.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = text.find('\n', start);
    std::string_view line = text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// One leading plus is accepted, which from_chars would refuse. A value beyond 64 bits gives no
// result rather than a wrapped one.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // The minus goes back in front before parsing, because the magnitude of the smallest value,
  // 9223372036854775808, does not fit in an int64 by itself.
  std::string digits = neg ? "-" + std::string(text) : std::string(text);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view text) {
  // Only digits and dots pass, which keeps out signs, exponents, "inf" and "nan", all of which
  // from_chars could otherwise accept.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checked before the error code because an out-of-range number still consumes its text. "1.2.3"
  // stops at the second dot and is refused here.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives up where a rounding parser saturates: a whole part of
    // at least 1 is a number too large, otherwise one too small to hold.
    const std::string_view whole = text.substr(0, text.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The literal rounds to 2^64 as a double, so any value that gets past this test fits. Casting a
  // larger one would be undefined behaviour.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Matches are taken from left to right without overlap and inserted text is not searched again:
// replacing "aa" by "b" in "aaa" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern would match at each position without moving forward, so the loop would not
  // end.
  if (from.empty()) return std::string(text);
  std::size_t start = 0;
  while (true) {
    std::size_t p = text.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(text.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string debug_quote(std::string_view text) { return vossel::error_set::quote_debug_text(text); }

// Counts code points, not bytes, so a well-formed character is never cut: two from "héllo" give
// "hé", which is three bytes. Text shorter than n is returned whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    std::size_t len = 0;
    decode_at(text, i, len);
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tw2::git
