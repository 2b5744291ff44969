#pragma once
// The server's own authentication service, morrane_kvt.KvtAuthApi, as an
// `OidcFlows` implementation: browser sign-in (StartAuthSession, then
// GetAuthSession until approved), external-token exchange and resource
// exchange. Refresh, client credentials and revocation are not offered.
//
// The gRPC transport reaches this code through a narrow seam: a connector
// that opens a channel to an endpoint and makes one unary call with request
// bytes in protocol-buffer wire form. The engine's gRPC transport installs it;
// tests install a local fake. Without one, connecting fails with "failed to
// connect to auth endpoint: no gRPC transport".

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "vossel/auth/oidc_flows.hpp"
#include "vossel/error_set/remote_status.hpp"

namespace vossel::auth {

// Request metadata of a gRPC call: lowercase keys; inserting replaces.
using RequestMetadata = std::map<std::string, std::string>;
// Stores `value` under "authorization".
void insert_authorization_metadata(RequestMetadata& metadata, std::string value);

// A failed call's status (code, message and detail bytes); it becomes the
// operation's error through the engine's one status mapping.
using GrpcStatus = error_set::RemoteStatus;
using error_set::map_remote_status_error;

// Where the authentication service is reached. `tls` is false for an "http"
// URL to a loopback host, and for every URL while the process reaches its
// server through the machine's local socket (VOSSEL_UDS_SOCKET set), where
// the service is only served without TLS.
struct KvtAuthEndpoint {
  std::string url;
  bool tls = true;
};
// "https" kept; "http" kept for loopback hosts; every other scheme (and a
// missing one) becomes "https://", then "https://" becomes "http://" when
// `uds_socket_set`. Fails with "invalid auth endpoint: ...".
TransportResult<KvtAuthEndpoint> kvt_auth_endpoint(std::string_view auth_url, bool uds_socket_set);
// The same with whether the process's VOSSEL_UDS_SOCKET setting is set
// (`base::uds_socket_setting`).
TransportResult<KvtAuthEndpoint> kvt_auth_endpoint(std::string_view auth_url);

class KvtAuthChannel {
 public:
  virtual ~KvtAuthChannel() = default;
  // One unary call on `method` ("/morrane_kvt.KvtAuthApi/..."); the answer
  // message's bytes, or the call's status.
  virtual std::expected<std::string, GrpcStatus> unary(std::string_view method, std::string_view request,
                                                       const RequestMetadata& metadata) = 0;
};

using KvtAuthConnector =
    std::function<std::expected<std::unique_ptr<KvtAuthChannel>, std::string>(const KvtAuthEndpoint&)>;
// Installs the process's connector (null removes it); returns the previous one.
KvtAuthConnector install_kvt_auth_connector(KvtAuthConnector connector);

class KvtAuthFlows final : public OidcFlows {
 public:
  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view auth_url,
                                                                  std::string_view client_state) override;
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view auth_url, std::string_view client_state,
                                                     std::string_view device_code) override;
  TransportResult<GrantedToken> exchange_token(std::string_view auth_url, std::string_view subject_token,
                                               std::string_view subject_token_type) override;
  TransportResult<GrantedToken> client_credentials_grant(std::string_view auth_url, std::string_view client_id,
                                                         std::string_view client_secret) override;
  TransportResult<GrantedToken> refresh_grant(std::string_view auth_url, std::string_view refresh_token) override;
  TransportResult<void> revoke_token(std::string_view auth_url, std::string_view token) override;
  TransportResult<ResourceToken> exchange_for_partition(std::string_view auth_url, std::string_view login_token,
                                                        const PartitionId& partition) override;
  TransportResult<ResourceToken> exchange_for_resources(std::string_view auth_url, std::string_view login_token,
                                                        const std::vector<std::string>& resource_ids) override;
};

// Protocol-buffer wire helpers of the service's messages (shared with the
// tests' fake service).
namespace kvt_wire {
void put_string(std::string& out, std::uint32_t field, std::string_view value);
void put_int64(std::string& out, std::uint32_t field, std::int64_t value);
void put_message(std::string& out, std::uint32_t field, std::string_view message);
// Field number -> values of length-delimited fields, and of varint fields;
// fails with a text naming `message` and the field on a wire-type mismatch
// against `length_fields` / `varint_fields`, and on a value of one of the
// `string_fields` (numbers among `length_fields`) that is not UTF-8.
struct Fields {
  std::multimap<std::uint32_t, std::string> bytes;
  std::map<std::uint32_t, std::uint64_t> varints;
};
std::expected<Fields, std::string> parse(std::string_view data, std::string_view message,
                                         std::map<std::uint32_t, std::string> length_fields,
                                         std::map<std::uint32_t, std::string> varint_fields,
                                         const std::set<std::uint32_t>& string_fields = {});
}  // namespace kvt_wire

}  // namespace vossel::auth
