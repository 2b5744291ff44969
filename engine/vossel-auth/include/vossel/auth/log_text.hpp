#pragma once
// Texts from identity providers as they may appear in logs and messages.

#include <string>
#include <string_view>
#include <vector>

namespace vossel::auth {

// The text unchanged when it has at most 512 characters; else its first 512
// characters, "… (", its length in bytes and " bytes total)".
std::string truncate_for_log(std::string_view text);

// Bytes as text (each invalid UTF-8 sequence replaced by U+FFFD), truncated.
std::string excerpt_for_log(std::string_view bytes);

// `excerpt_for_log` of `bytes` after every occurrence of each of `secrets`
// (what the request sent: tokens, codes, client secrets) was replaced by
// "[REDACTED]", so that a provider that echoes a request cannot put a secret
// into the log.
std::string redacted_excerpt_for_log(std::string_view bytes, const std::vector<std::string>& secrets);

bool is_valid_utf8(std::string_view text);

}  // namespace vossel::auth
