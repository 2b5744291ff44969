#pragma once
// Credential removal from log texts: six fixed, case-insensitive rules applied
// in order (URL user info, authorization headers, token headers, bearer/basic
// credentials, secret query parameters, token environment variables).

#include <string>
#include <string_view>

namespace tw2::logging {

// A copy of `text` with every credential the rules recognise replaced by
// "[REDACTED]". Thread-safe; the rules are compiled once per process.
std::string scrub_text(std::string_view text);

}  // namespace tw2::logging
