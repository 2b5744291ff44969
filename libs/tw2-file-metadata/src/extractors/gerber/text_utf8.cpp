// A streaming decoder: the lossy decoder of the engine builds a whole copy,
// and the command reader must not hold a second copy of a file.
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

#include "tw2/cad/text/utf8.hpp"

namespace tw2::file_metadata::gerber {

// Each call moves `pos` forward by at least one byte, whatever the input, so a loop that decodes
// until the end terminates. The caller must ensure `pos < bytes.size()`, because the lead byte is
// read without a check.
char32_t next_code_point(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  const std::uint8_t b0 = bytes[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  // These bounds hold for the first continuation byte only: E0 and F0 raise `lo` to refuse
  // overlong forms, F4 lowers `hi` to stay within U+10FFFF. The loop widens them again after one
  // byte.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  std::size_t p = pos + 1;
  for (int k = 0; k < need; ++k, ++p) {
    if (p >= bytes.size() || bytes[p] < lo || bytes[p] > hi) {
      // The byte that broke the sequence stays unread and starts the next code point: E2 82 41
      // gives U+FFFD, then "A".
      pos = p;  // the maximal invalid prefix is one replacement
      return 0xFFFD;
    }
    cp = (cp << 6) | (bytes[p] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  pos = p;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

namespace {
bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}
bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
}  // namespace

std::string_view trim_white_space(std::string_view text) {
  if (is_ascii(text)) {  // the common case, without decoding
    std::size_t b = 0, e = text.size();
    while (b < e && is_ascii_space(text[b])) ++b;
    while (e > b && is_ascii_space(text[e - 1])) --e;
    return text.substr(b, e - b);
  }
  auto bytes = as_bytes(text);
  // `begin == text.size()` means that no visible character has been seen yet; `end` follows the
  // last visible one, so white space inside the text is kept.
  std::size_t pos = 0, begin = text.size(), end = 0;
  while (pos < bytes.size()) {
    std::size_t at = pos;
    char32_t c = next_code_point(bytes, pos);
    if (!is_white_space(c)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text)
      if (!is_ascii_space(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
  }
  auto bytes = as_bytes(text);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t at = pos;
    char32_t c = next_code_point(bytes, pos);
    // The source bytes are copied, not the decoded value, so a malformed sequence passes through
    // unchanged instead of turning into U+FFFD.
    if (!is_white_space(c)) out.append(text.substr(at, pos - at));
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Folds only ASCII letters; other bytes must match exactly. An empty prefix matches every text.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// A malformed sequence becomes one U+FFFD, which takes three bytes in UTF-8, so the result can
// outgrow the reserved size: a lone FF turns one byte into three.
std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes[pos] < 0x80) {
      out.push_back(static_cast<char>(bytes[pos++]));
      continue;
    }
    tw2::cad::append_utf8(out, next_code_point(bytes, pos));
  }
  return out;
}

}  // namespace tw2::file_metadata::gerber
