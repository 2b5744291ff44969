#pragma once
// The checks and choices of connecting to a remote, made from the server's
// environment configuration before anything is connected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/grpc/environment_client.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::remote {

using transport::TransportError;
using transport::TransportResult;

// Behind a remote whose scheme authenticates the server, every endpoint the
// server advertises ("storage", "revision", "lock", "repository",
// "notification", in this order; an absent or empty one is the remote itself)
// must authenticate the server too: equal to the remote text, or a URL whose
// scheme ends in "s". The first that does not fails with a credential error
// "connecting to the {} endpoint {} advertised by {}, which does not
// authenticate the server". A remote that does not authenticate passes.
TransportResult<void> check_advertised_endpoints(std::string_view remote, std::string_view remote_scheme,
                                                 const grpc::Endpoint& endpoint);

enum class AuthMode : std::uint32_t { Auto = 0, Grpc = 1, Oidc = 2 };
std::string_view auth_mode_text(AuthMode mode);  // "auto", "grpc", "oidc"

struct AuthenticationPath {
  enum class Kind { None, Grpc, Oidc } kind = Kind::None;
  std::string name;  // the auth_url, or "oidc+" and the issuer; empty for None
};

// The path the auth mode and the server's offer give; a mode the server does
// not offer fails with a credential error "auth mode '{}': the server
// advertises no OIDC issuer" or "... no gRPC auth service". Logs the chosen
// path at info ("Authenticating over the {} path at {}").
TransportResult<AuthenticationPath> select_authentication_path(AuthMode mode, const grpc::EnvironmentConfig& config);

}  // namespace vossel::remote
