/*
 * Hashes a name so that spellings differing only in case agree. Short ASCII names are lowered on
 * the stack, others go through ICU; both routes hash lowered UTF-8 bytes with XXH3, so an ASCII
 * name's hash does not depend on the route.
 */
#include "vossel/path/name_key.hpp"

#include <unicode/ustring.h>
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vossel::path {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::uint64_t name_key_hash(std::string_view name) {
  bool ascii = name.size() <= 64;
  for (std::size_t i = 0; ascii && i < name.size(); ++i) ascii = static_cast<unsigned char>(name[i]) < 0x80;
  if (ascii) {
    // Large enough because names over 64 bytes have already cleared `ascii`.
    char lowered[64];
    for (std::size_t i = 0; i < name.size(); ++i) lowered[i] = ascii_lower(name[i]);
    return XXH3_64bits(lowered, name.size());
  }
  // Full Unicode lower-casing through UTF-16 (ICU's working form); bytes that
  // are not UTF-8 become U+FFFD so every name still hashes.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_len = 0;
  // With no buffer this call only measures and reports an overflow; the status is reset because
  // ICU calls return at once on a failed one.
  u_strFromUTF8WithSub(nullptr, 0, &wide_len, name.data(), static_cast<std::int32_t>(name.size()), 0xFFFD, nullptr,
                       &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_len) + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_len, name.data(),
                       static_cast<std::int32_t>(name.size()), 0xFFFD, nullptr, &status);
  std::vector<UChar> lower(wide.size() * 3 + 1);
  status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the hash does not vary with the host's language
  // settings.
  std::int32_t lower_len = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), wide_len,
                                        "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), wide_len, "",
                             &status);
  }
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for two.
  std::string utf8(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
  std::int32_t utf8_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_len, lower.data(), lower_len, &status);
  utf8.resize(static_cast<std::size_t>(utf8_len));
  return XXH3_64bits(utf8.data(), utf8.size());
}

}  // namespace vossel::path
