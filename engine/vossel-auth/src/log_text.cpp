/*
 * Prepares received text for log lines and error messages. Redaction runs on the raw bytes first,
 * then undecodable input becomes U+FFFD, and the cut to 512 characters comes last, so a secret is
 * replaced while it is still whole. The decoding loops move on by the length the decoder reports,
 * so that length must be at least 1.
 */
#include "vossel/auth/log_text.hpp"

#include "vossel/error_set/utf8.hpp"

namespace vossel::auth {

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto seq = error_set::decode_utf8_at(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string truncate_for_log(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The limit is tested before the next character is taken, so exactly 512 characters pass uncut
    // and a 513th brings the suffix.
    if (chars == 512) {
      return std::string(text.substr(0, i)) + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes total)";
    }
    auto seq = error_set::decode_utf8_at(text, i);
    i += seq.length;
    ++chars;
  }
  return std::string(text);
}

std::string excerpt_for_log(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto seq = error_set::decode_utf8_at(bytes, i);
    if (seq.valid) text.append(bytes.substr(i, seq.length));
    else text += "\xEF\xBF\xBD";
    i += seq.length;
  }
  return truncate_for_log(text);
}

std::string redacted_excerpt_for_log(std::string_view bytes, const std::vector<std::string>& secrets) {
  std::string text(bytes);
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so the loop below would insert markers without
    // end.
    if (secret.empty()) continue;
    // Resuming 10 bytes on, the length of the marker, keeps the inserted text from being matched
    // again by the same secret.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[REDACTED]");
  }
  return excerpt_for_log(text);
}

}  // namespace vossel::auth
