// libFuzzer: JWT claims, the domain rules over them, and sealed-token opening.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/sealing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  if (auto info = vossel::auth::decode_jwt_claims(token)) {
    (void)vossel::auth::token_identity_claim(*info);
    (void)vossel::auth::token_acceptable_domains(*info);
  }
  (void)vossel::auth::read_token_claims(token);
  static const vossel::auth::SealingKey key{};
  (void)vossel::auth::open_sealed_token(key, token);
  return 0;
}
