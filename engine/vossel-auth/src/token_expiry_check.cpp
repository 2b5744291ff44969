// The expiry test of stored tokens, apart from the claim readers so that
// those stay free of the engine base (their fuzzers build them alone).

#include "vossel/auth/jwt_claims.hpp"
#include "vossel/base/token_expiry.hpp"

namespace vossel::auth {

bool token_is_expired(std::string_view token) {
  auto claims = read_token_claims(token);
  if (!claims) return false;
  return base::is_token_expired(claims->expiry_ms);
}

}  // namespace vossel::auth
