/*
 * Decodes and encodes single UTF-8 characters and trims white space on top of the decoder. The
 * decoder reports malformed input through its result, including how many bytes to skip, so callers
 * choose between replacing, rejecting and stopping.
 */
#include "vossel/error_set/utf8.hpp"

#include <cstdint>

namespace vossel::error_set {

// The position must lie inside the bytes, as the lead byte is read unchecked. On a bad or missing
// continuation byte the length covers only what was accepted so far, so the caller resumes at the
// offending byte.
Utf8Sequence decode_utf8_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return Utf8Sequence{lead, 1, true};
  std::size_t need = 0;
  char32_t code_point = 0;
  // The allowed range of the second byte; it is what excludes overlong forms,
  // surrogates and code points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    // Thus ED A0 80 fails at A0 with length 1 and never yields the surrogate U+D800.
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return Utf8Sequence{};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = at + 1 + k;
    if (i >= bytes.size()) return Utf8Sequence{0, taken, false};
    const std::uint8_t b = byte(i);
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return Utf8Sequence{0, taken, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (b & 0x3F);
    ++taken;
  }
  return Utf8Sequence{code_point, taken, true};
}

// Performs no range check: surrogates and values above U+10FFFF are encoded as given, so callers
// must pass only valid code points.
void append_utf8(std::string& out, char32_t code_point) {
  const auto unit = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    unit(cp);
  } else if (cp < 0x800) {
    unit(0xC0 | (cp >> 6));
    unit(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    unit(0xE0 | (cp >> 12));
    unit(0x80 | ((cp >> 6) & 0x3F));
    unit(0x80 | (cp & 0x3F));
  } else {
    unit(0xF0 | (cp >> 18));
    unit(0x80 | ((cp >> 12) & 0x3F));
    unit(0x80 | ((cp >> 6) & 0x3F));
    unit(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A malformed sequence ends the trimming on its side and stays in the result.
std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Utf8Sequence seq = decode_utf8_at(s, start);
    if (!seq.valid || !is_white_space(seq.code_point)) break;
    start += seq.length;
  }
  s.remove_prefix(start);
  // Trailing: step back to the start of the last character each time.
  while (!s.empty()) {
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80 && s.size() - at < 4) --at;
    const Utf8Sequence seq = decode_utf8_at(s, at);
    // The character must end exactly at the end of the view. With a space followed by a stray
    // 0x80, the step back finds the space, but its length 1 leaves a byte over, so nothing is
    // trimmed.
    if (!seq.valid || at + seq.length != s.size() || !is_white_space(seq.code_point)) break;
    s.remove_suffix(seq.length);
  }
  return s;
}

}  // namespace vossel::error_set
