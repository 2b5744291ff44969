#include "text_fold.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "vossel/error_set/utf8.hpp"

namespace tw2::ignore::detail {
namespace {

constexpr char32_t kRawByteBase = 0xDC00;

// glibc's built-in C.UTF-8 carries the full Unicode case tables. A private
// locale object leaves the process locale alone; it is created once and never
// freed (it is read-only after creation, so every thread may use it).
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Length of the valid UTF-8 sequence at `i` and its code point, or 0.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const vossel::error_set::Utf8Sequence seq = vossel::error_set::decode_utf8_at(s, i);
  if (!seq.valid) return 0;
  out = seq.code_point;
  return seq.length;
}

}  // namespace

char32_t fold_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c >= kRawByteBase && c <= kRawByteBase + 0xFF) return c;
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return c;
  const wint_t lowered = towlower_l(static_cast<wint_t>(c), loc);
  // The mapping must stay one code point of valid text.
  if (lowered > 0x10FFFF || (lowered >= 0xD800 && lowered <= 0xDFFF)) return c;
  return static_cast<char32_t>(lowered);
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_one(text, i, cp);
    if (len == 0) {
      out.push_back(kRawByteBase + static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_one(text, i, cp);
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // The one full mapping that differs from the simple one in a way a rule can
    // see: the simple mapping would make a Turkish capital dotted I a plain
    // "i", so that "İNTERMEDİATE" took the rule of "Intermediate", which the
    // engine's and git's matching leave alone.
    if (cp == 0x130) {
      out.push_back('i');
      vossel::error_set::append_utf8(out, 0x307);
    } else {
      vossel::error_set::append_utf8(out, fold_code_point(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace tw2::ignore::detail
