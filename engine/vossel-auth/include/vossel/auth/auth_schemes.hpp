#pragma once
// Which implementation of `OidcFlows` a server's authentication URL selects,
// and the implementation for servers without authentication.

#include <string>
#include <string_view>

#include "vossel/auth/oidc_flows.hpp"

namespace vossel::auth {

// What the connection code keeps per server.
struct AuthHandle {
  std::string auth_url;
  SharedOidcFlows flows;
};

// The registered implementation of the URL's scheme ("zez-auth", "https" and
// "http" all map to one shared authentication-service instance). Fails with
// "invalid auth URL (missing scheme): '{}'" or "no authentication
// implementation registered for scheme '{}' (available: [...])". Schemes
// compare exactly (case-sensitive).
TransportResult<AuthHandle> resolve_auth_implementation(std::string_view auth_url);

// An empty URL with the implementation whose every operation fails with
// "Operation not supported: No authentication configured on server".
AuthHandle no_auth_implementation();

}  // namespace vossel::auth
