/*
 * Appends one code point to a string as UTF-8.
 */
#include "tw2/cad/text/utf8.hpp"

#include <cstdint>

namespace tw2::cad {

// U+00B0 becomes C2 B0. Values are not checked, so the caller must pass a valid code point;
// surrogates would be encoded as they are.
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

}  // namespace tw2::cad
