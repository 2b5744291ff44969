// libFuzzer: JWT claims and the Base64 decoders under them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vossel/auth/base64.hpp"
#include "vossel/auth/jwt_claims.hpp"

// Passes the input to the claim readers and the Base64 decoder; the last two calls do not depend
// on the first decode, so malformed tokens reach them too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  if (auto info = vossel::auth::decode_jwt_claims(token)) {
    (void)vossel::auth::token_identity_claim(*info);
    (void)vossel::auth::token_root_domains(*info);
  }
  (void)vossel::auth::read_token_claims(token);
  (void)vossel::auth::base64_decode(token);
  return 0;
}
