/*
 * Decides, from what the server reported about itself, whether connecting may go on and how it
 * will authenticate. Neither check contacts the server: both work on the fetched configuration and
 * return an error or a result, and the path selection also logs its choice. The endpoint check
 * comes first in the connect procedure, so an unacceptable endpoint stops it before a path is
 * chosen or an identity is handled.
 */
#include "vossel/remote/connect_checks.hpp"

#include "vossel/auth/url.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/remote/remote_protocol.hpp"

namespace vossel::remote {

namespace {

constexpr const char* kConnectionTarget = "vossel_transport::connection";

}  // namespace

TransportResult<void> check_advertised_endpoints(std::string_view remote, std::string_view remote_scheme,
                                                 const grpc::Endpoint& endpoint) {
  if (!scheme_authenticates_server(remote_scheme)) return {};
  // The array points into `endpoint` and is gone when the call returns. Its order decides which
  // endpoint the error names when several would fail.
  const std::pair<const char*, const std::optional<std::string>*> endpoints[] = {
      {"storage", &endpoint.storage_url},       {"revision", &endpoint.revision_url},
      {"lock", &endpoint.lock_url},             {"repository", &endpoint.repository_url},
      {"notification", &endpoint.notification_url}};
  for (const auto& [name, url] : endpoints) {
    const std::string text = (*url && !(*url)->empty()) ? **url : std::string(remote);
    if (text == remote) continue;
    auto parsed = auth::parse_url(text);
    // A text that does not parse counts as not authenticating and ends in the error below.
    if (parsed && scheme_authenticates_server(parsed->scheme)) continue;
    // An advertised endpoint in the clear would carry the repository's
    // traffic, tokens included, past the server check of the remote.
    return std::unexpected(TransportError::internal("connecting to the " + std::string(name) + " endpoint " + text +
                                                    " advertised by " + std::string(remote) +
                                                    ", which does not authenticate the server"));
  }
  return {};
}

std::string_view auth_mode_text(AuthMode mode) {
  switch (mode) {
    case AuthMode::Auto: return "auto";
    case AuthMode::Grpc: return "grpc";
    case AuthMode::Oidc: return "oidc";
  }
  return "auto";
}

TransportResult<AuthenticationPath> select_authentication_path(AuthMode mode, const grpc::EnvironmentConfig& config) {
  const bool auth_url = config.endpoint.auth_url && !config.endpoint.auth_url->empty();
  const bool oidc = config.oidc.has_value();
  const std::string mode_text(auth_mode_text(mode));
  AuthenticationPath path;
  // Both lambdas dereference an optional, so each may run only in a branch that has established
  // that its offer is present.
  auto grpc_path = [&] {
    path.kind = AuthenticationPath::Kind::Grpc;
    path.name = *config.endpoint.auth_url;
  };
  auto oidc_path = [&] {
    path.kind = AuthenticationPath::Kind::Oidc;
    path.name = "oidc+" + config.oidc->issuer;
  };
  if (auth_url && !oidc) {
    if (mode == AuthMode::Oidc)
      return std::unexpected(TransportError::internal("auth mode '" + mode_text + "': the server advertises no OIDC issuer")
                                 .context("selecting the authentication path"));
    grpc_path();
  } else if (auth_url && oidc) {
    // With both offers, Auto follows the server's `preferred` flag, while an explicit mode
    // overrides it: Grpc stays Grpc even if OIDC is preferred.
    if (mode == AuthMode::Oidc || (mode == AuthMode::Auto && config.oidc->preferred)) {
      oidc_path();
    } else {
      grpc_path();
    }
  } else if (oidc) {
    if (mode == AuthMode::Grpc)
      return std::unexpected(
          TransportError::internal("auth mode '" + mode_text + "': the server advertises no gRPC auth service")
              .context("selecting the authentication path"));
    oidc_path();
  }
  // Only the gRPC name is itself a URL taken from the server, so only it is parsed here.
  if (path.kind == AuthenticationPath::Kind::Grpc && !auth::parse_url(path.name))
    return std::unexpected(TransportError::internal("invalid auth URL (missing scheme): '" + path.name + "'")
                               .context("selecting the authentication path"));
  if (path.kind != AuthenticationPath::Kind::None)
    VOSSEL_LOG(base::kLogInfo, kConnectionTarget,
               std::string("Authenticating over the ") + (path.kind == AuthenticationPath::Kind::Grpc ? "Grpc" : "Oidc") +
                   " path at " + path.name);
  return path;
}

}  // namespace vossel::remote
