#include "vossel/path/case_fold.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <vector>

#include "vossel/error_set/utf8.hpp"

namespace vossel::path {

namespace {

struct Unit {
  char32_t cp;        // the code point, or the raw byte when `valid` is false
  std::size_t start;  // byte offset in the text
  std::size_t length;
  bool valid;
};

// Decodes the well-formed UTF-8 sequence at `i`; 0 when there is none.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const error_set::Utf8Sequence sequence = error_set::decode_utf8_at(s, i);
  if (!sequence.valid) return 0;
  out = sequence.code_point;
  return sequence.length;
}

// ICU's tables, the ones the name keys fold by, so that a key text and the
// name keys of its components agree. A stray byte is neither cased nor ignorable.
bool is_cased_letter(const Unit& u) { return u.valid && u_hasBinaryProperty(static_cast<UChar32>(u.cp), UCHAR_CASED); }

// '.', ':' and apostrophes sit inside a word for this rule, as do combining marks.
bool is_case_ignorable(const Unit& u) {
  return u.valid && u_hasBinaryProperty(static_cast<UChar32>(u.cp), UCHAR_CASE_IGNORABLE);
}

// The final-sigma condition: a cased letter before (skipping ignorables) and
// none after.
bool final_sigma_at(const std::vector<Unit>& units, std::size_t i) {
  bool before = false;
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(units[k])) continue;
    before = is_cased_letter(units[k]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < units.size(); ++k) {
    if (is_case_ignorable(units[k])) continue;
    return !is_cased_letter(units[k]);
  }
  return true;
}

void append_unicode_lower(std::string& out, std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_one(text, i, cp);
    if (len == 0) {
      units.push_back(Unit{static_cast<unsigned char>(text[i]), i, 1, false});
      ++i;
    } else {
      units.push_back(Unit{cp, i, len, true});
      i += len;
    }
  }
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (!u.valid) {
      out.push_back(text[u.start]);
      continue;
    }
    if (u.cp == 0x130) {  // capital I with dot above: i and a combining dot
      out.push_back('i');
      error_set::append_utf8(out, 0x307);
      continue;
    }
    if (u.cp == 0x3A3) {  // capital sigma
      error_set::append_utf8(out, final_sigma_at(units, i) ? 0x3C2 : 0x3C3);
      continue;
    }
    error_set::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(u.cp))));
  }
}

}  // namespace

void vossel_path_push_case_folded(std::string& key, std::string_view text) {
  const std::size_t mark = key.size();
  unsigned char seen = 0;
  key.reserve(mark + text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    seen |= b;
    key.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b | 0x20) : c);
  }
  // The ASCII pass is the common case; only a non-ASCII byte sends the whole
  // text through Unicode lower-casing.
  if ((seen & 0x80) != 0) {
    key.resize(mark);
    append_unicode_lower(key, text);
  }
}

std::string case_fold_text(std::string_view text) {
  std::string out;
  vossel_path_push_case_folded(out, text);
  return out;
}

}  // namespace vossel::path
