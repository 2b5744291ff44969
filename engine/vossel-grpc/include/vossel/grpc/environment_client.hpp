#pragma once
// The client of a server's environment service: where its services live,
// its limits and its sign-in settings. Used before sign-in, so its calls carry
// no "authorization" header and no routing keys.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/grpc/channel.hpp"

namespace vossel::grpc {

struct Endpoint {
  std::optional<std::string> auth_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> storage_url;
  std::optional<std::string> revision_url;
  std::optional<std::string> lock_url;
  std::optional<std::string> notification_url;
  std::optional<std::string> user_url;
};

struct ServerConfig {
  std::uint32_t max_query_batch = 0;
  std::optional<std::uint32_t> compression_mode;  // absent and 0 differ
};

struct Oidc {
  std::string issuer;
  std::string client_id;
  std::vector<std::string> scopes;
  bool preferred = false;
  std::optional<std::string> resource_template;
  std::optional<std::string> scope_template;
  std::optional<std::string> token_exchange_issuer;
  std::vector<std::string> client_credentials_scopes;
};

struct EnvironmentConfig {
  Endpoint endpoint;   // an empty URL on the wire is absent here
  ServerConfig config;
  std::optional<Oidc> oidc;  // absent when the server sent none or its issuer is empty
};

// The log's debug form: `EnvironmentConfig { endpoint: Endpoint { .. },
// config: ServerConfig { .. }, oidc: Some(Oidc { .. }) }`, every field in
// declaration order; `alternate` gives one field per line.
std::string debug_form(const EnvironmentConfig& config, bool alternate = false);

class EnvironmentClient {
 public:
  virtual ~EnvironmentClient() = default;
  // The one call, in the call frame (slow-down resends, up to 3 attempts with
  // reconnect). UNAVAILABLE whose message contains "maintenance" (any case)
  // gives Maintenance at once; an answer without an environment gives "Other"
  // "get: No environment config data in response".
  virtual asio::awaitable<TransportResult<EnvironmentConfig>> get() = 0;
};

// Gets the shared channel of `service_url` and builds the client.
asio::awaitable<TransportResult<std::shared_ptr<EnvironmentClient>>> connect_environment_client(
    std::string_view service_url);

// `client.get()`.
asio::awaitable<TransportResult<EnvironmentConfig>> grpc_environment_get(EnvironmentClient& client);

}  // namespace vossel::grpc
