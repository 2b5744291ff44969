#pragma once
// Credential removal from log texts: six fixed, case-insensitive rules applied
// in order (URL user info, authorization headers, token headers, bearer/basic
// credentials, secret query parameters, token environment variables).

#include <string>
#include <string_view>

namespace tw2::logging {

// A copy of `text` with every credential the rules recognise replaced by
// "[REDACTED]". Byte sequences that are not valid UTF-8 come back as U+FFFD
// first, so a stray byte can never stop a rule short of the end of a secret.
// Thread-safe; the rules are compiled once per process.
std::string scrub_text(std::string_view text);

// `text` with each maximal invalid UTF-8 subsequence replaced by U+FFFD;
// valid input comes back unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace tw2::logging
