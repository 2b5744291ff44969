#pragma once
// Which hosts a token may be sent to. Hosts and domains are compared byte for
// byte (no case folding, no trailing-dot handling).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/auth/auth_errors.hpp"
#include "vossel/auth/jwt_claims.hpp"

namespace vossel::auth {

// True when some domain D of `domains` (one leading "." removed) equals
// `host` or is a suffix of it preceded by "."; false for an empty list. An
// empty D matches only the empty host.
bool host_in_domains(std::string_view host, const std::vector<std::string>& domains);

// The host of `url` with ASCII letters in lowercase, as the URL standard
// serialises it; "" when it does not parse or has none.
std::string url_host(std::string_view url);

// The domain one audience value names: the host of an https URL (lowercase,
// as `url_host`), or a bare
// dotted name of letters, digits, "-" and "_" (one trailing "." allowed and
// kept); nullopt otherwise.
std::optional<std::string> audience_domain(std::string_view audience);

// The domains a token's claims name: its root-domain claims, or failing them
// the domains of its audience values.
std::vector<std::string> token_acceptable_domains(const JWTUserInfo& claims);

// Succeeds when `host` lies within the domains the claims name. Fails with
// "JWT names no domain it may be sent to: ..." or "JWT does not specify
// remote domain '{host}'" (after logging the refusal under
// "vossel_credential::jwt").
TransportResult<void> check_token_domains(const JWTUserInfo& claims, std::string_view host);

}  // namespace vossel::auth
