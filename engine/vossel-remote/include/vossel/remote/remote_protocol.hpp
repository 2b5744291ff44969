#pragma once
// Remote protocols, chosen by the scheme of a remote address.
//
// A protocol is a shared, immutable, stateless object. Its storage operation
// (slot 0) differs per protocol; the environment client (slot 5) is the
// common gRPC client over the remote address. The service clients of slots 1
// to 4 are the gRPC clients of vossel-grpc, built by their callers.
//
// The registry is process-wide, guarded by a spin lock held only for a map
// operation, and holds the built-in protocols before any lookup or
// registration: "vossel", "vossels", "kvt", "kvts" (the QUIC storage service client)
// and "grpc", "grpcs" (the gRPC storage client). Registering a present scheme
// replaces it (the service link registers "vossel-unix" this way). There is
// no "file" protocol.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/grpc/authorization.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::remote {

using transport::TransportError;
using transport::TransportResult;

// What the storage operation of a protocol needs of the connection.
struct StorageConnectRequest {
  std::string address;           // the storage endpoint
  storage::Id16 partition{};     // the repository the connection is bound to
  std::uint64_t connect_number = 0;
  std::string auth_path;         // the authentication path's name
  std::string identity;
  bool has_credentials = false;  // the caller supplied credentials
  // The session token source of the QUIC protocol, and its exchange after a
  // refusal (null: none).
  std::function<asio::awaitable<TransportResult<std::string>>(const storage::Id16&)> access_token;
  std::function<asio::awaitable<TransportResult<void>>(const storage::Id16&, const std::string&)> exchange_refused;
  // The gRPC protocol's authorization source (null: no sign-in).
  grpc::ObtainAuthorization obtain;
  // Marks the owning connection closed when its transport gives up.
  std::function<void()> mark_closed;
};

class RemoteProtocol {
 public:
  virtual ~RemoteProtocol() = default;
  // Slot 0: connects the storage transport for the endpoint.
  virtual asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
      StorageConnectRequest request) const = 0;
  // Slot 5: the environment service client over the remote address.
  virtual asio::awaitable<TransportResult<std::shared_ptr<grpc::EnvironmentClient>>> environment_client(
      std::string remote_address) const;
  // Whether this process can reach the protocol's storage at all. Resolution
  // refuses the remote with this error, before anything is sent anywhere.
  virtual TransportResult<void> check_available() const { return {}; }
};

// Adds or replaces the protocol of `scheme`.
void register_remote_protocol(std::string scheme, std::shared_ptr<const RemoteProtocol> protocol);

// A scheme whose last character is "s" authenticates the server.
bool scheme_authenticates_server(std::string_view scheme);

struct ResolvedRemote {
  std::string text;    // the address as resolved ("vossels://" put in front when it had no "://")
  std::string scheme;
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::shared_ptr<const RemoteProtocol> protocol;
};

// An empty text: NoRemote. No "://": "vossels://" is put in front. A text
// that does not parse: "remote {} is invalid" with the parse error as source;
// an unknown scheme: the same around "protocol {} was not recognized"; a
// protocol this process cannot reach: its check_available error.
TransportResult<ResolvedRemote> resolve_remote_address(std::string_view remote);

// The server's environment configuration, asked through the environment
// client of the remote's protocol: the first step of every connect. A failure
// to make the client carries the context "connect: {remote}", a failed call
// "failed to get environment config". Logs the configuration at info
// ("Server environment config from {remote}: {configuration}").
asio::awaitable<TransportResult<grpc::EnvironmentConfig>> fetch_environment_config(const ResolvedRemote& remote);

}  // namespace vossel::remote
