/*
 * Walks bytes one decoded sequence at a time, either replacing malformed parts or reporting
 * whether there are any.
 */
#include "vossel/error_set/interface_text_utf8.hpp"

#include <cstddef>

#include "vossel/error_set/utf8.hpp"

namespace vossel::error_set {

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Sequence sequence = decode_utf8_at(bytes, at);
    if (sequence.valid) {
      out.append(bytes.substr(at, sequence.length));
    } else {
      out.append(kReplacementCharacter);
    }
    // An invalid sequence may span several bytes: E2 82 62 yields one replacement character
    // followed by "b".
    at += sequence.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Sequence sequence = decode_utf8_at(bytes, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace vossel::error_set
