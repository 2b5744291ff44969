// libFuzzer: the readers of identity-provider answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vossel/auth/oidc_responses.hpp"

// Gives the same bytes to four independent readers and drops their results: a rejected input is
// fine, a crash or sanitizer report is the finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)vossel::auth::read_token_response(body);
  (void)vossel::auth::read_authorization_response(body);
  (void)vossel::auth::read_exchange_response(body);
  (void)vossel::auth::parse_oidc_error_response(body);
  return 0;
}
