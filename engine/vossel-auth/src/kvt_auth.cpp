#include "vossel/auth/kvt_auth.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "vossel/auth/log_text.hpp"
#include "vossel/auth/request_task.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/context_settings.hpp"

namespace vossel::auth {

void insert_authorization_metadata(RequestMetadata& metadata, std::string value) {
  metadata["authorization"] = std::move(value);
}

TransportResult<KvtAuthEndpoint> kvt_auth_endpoint(std::string_view auth_url, bool uds_socket_set) {
  std::string url(auth_url);
  bool tls = true;
  const auto sep = url.find("://");
  if (sep == std::string::npos) {
    url = "https://" + url;
  } else {
    const std::string scheme = url.substr(0, sep);
    auto parsed = parse_url(url);
    if (scheme == "http" && parsed && is_loopback_http_url(*parsed)) {
      tls = false;
    } else if (scheme != "https") {
      url = "https://" + url.substr(sep + 3);
    }
  }
  if (uds_socket_set && url.starts_with("https://")) {
    url = "http://" + url.substr(8);
    tls = false;
  }
  if (!parse_url(url)) return std::unexpected(transport_message("invalid auth endpoint: not a valid URI: " + url));
  return KvtAuthEndpoint{url, tls};
}

// The process's one reading, the same the storage socket client goes by: an
// empty value leaves TLS on.
TransportResult<KvtAuthEndpoint> kvt_auth_endpoint(std::string_view auth_url) {
  return kvt_auth_endpoint(auth_url, base::uds_socket_setting().has_value());
}

namespace {

std::mutex& connector_mutex() {
  static std::mutex m;
  return m;
}
KvtAuthConnector& connector() {
  static KvtAuthConnector c;
  return c;
}

TransportResult<std::unique_ptr<KvtAuthChannel>> connect_kvt_auth_channel(std::string_view auth_url) {
  auto endpoint = kvt_auth_endpoint(auth_url);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  KvtAuthConnector connect;
  {
    std::lock_guard lock(connector_mutex());
    connect = connector();
  }
  if (!connect) return std::unexpected(transport_message("failed to connect to auth endpoint: no gRPC transport"));
  // The connect is a task of its own (request_task.hpp), as every request of
  // the sign-in code; the call on the channel runs on the caller's thread.
  using Connected = std::expected<std::unique_ptr<KvtAuthChannel>, std::string>;
  std::move_only_function<Connected()> connecting = [connect = std::move(connect), endpoint = *endpoint] {
    return connect(endpoint);
  };
  auto ran = run_request_task<Connected>(std::move(connecting));
  if (!ran) return std::unexpected(transport_message("auth endpoint connect task: " + ran.error()));
  Connected channel = std::move(*ran);
  if (!channel) return std::unexpected(transport_message("failed to connect to auth endpoint: " + channel.error()));
  return std::move(*channel);
}

TransportResult<std::string> call(std::string_view auth_url, std::string_view method, const std::string& request,
                                  const RequestMetadata& metadata = {}) {
  auto channel = connect_kvt_auth_channel(auth_url);
  if (!channel) return std::unexpected(std::move(channel).error());
  auto answer = (*channel)->unary(std::string("/morrane_kvt.KvtAuthApi/") + std::string(method), request, metadata);
  if (!answer) return std::unexpected(map_remote_status_error(answer.error()));
  return std::move(*answer);
}

struct UserToken {
  std::string user_token;
  std::int64_t expires_at = 0;
  std::string user_id;
  std::string user_name;
};

std::uint64_t expiry_ms(std::int64_t expires_at) {
  if (expires_at <= 0) return 0;
  const auto v = static_cast<std::uint64_t>(expires_at);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax / 1000 ? kMax : v * 1000;
}

TransportResult<UserToken> decode_user_token(std::string_view bytes) {
  auto f = kvt_wire::parse(bytes, "UserToken", {{1, "user_token"}, {3, "user_id"}, {4, "user_name"}},
                           {{2, "expires_at"}}, {1, 3, 4});
  if (!f) return std::unexpected(transport_message(f.error()));
  UserToken t;
  auto last = [&](std::uint32_t n) {
    auto range = f->bytes.equal_range(n);
    std::string v;
    for (auto it = range.first; it != range.second; ++it) v = it->second;
    return v;
  };
  t.user_token = last(1);
  t.user_id = last(3);
  t.user_name = last(4);
  if (auto it = f->varints.find(2); it != f->varints.end()) t.expires_at = static_cast<std::int64_t>(it->second);
  return t;
}

GrantedToken granted_from(const UserToken& t) {
  GrantedToken g;
  g.access_token = t.user_token;
  g.user_id = t.user_id;
  g.display_name = t.user_name;
  g.expiry_ms = expiry_ms(t.expires_at);
  return g;
}

// The embedded message at `field`, if any. Repeated occurrences merge, as
// protocol buffers merge them: their bytes decode as one message, in which a
// later field replaces an earlier one of the same number.
TransportResult<std::optional<UserToken>> embedded_user_token(std::string_view answer, std::string_view message,
                                                              std::uint32_t field, std::string field_name) {
  auto f = kvt_wire::parse(answer, message, {{field, std::move(field_name)}}, {});
  if (!f) return std::unexpected(transport_message(f.error()));
  auto range = f->bytes.equal_range(field);
  if (range.first == range.second) return std::optional<UserToken>{};
  std::string merged;
  for (auto it = range.first; it != range.second; ++it) merged += it->second;
  auto token = decode_user_token(merged);
  if (!token) return std::unexpected(std::move(token).error());
  return std::optional<UserToken>(std::move(*token));
}

}  // namespace

KvtAuthConnector install_kvt_auth_connector(KvtAuthConnector c) {
  std::lock_guard lock(connector_mutex());
  std::swap(connector(), c);
  return c;
}

TransportResult<DeviceAuthorization> KvtAuthFlows::start_device_authorization(std::string_view auth_url,
                                                                              std::string_view client_state) {
  std::string request;
  kvt_wire::put_string(request, 1, client_state);
  auto answer = call(auth_url, "StartAuthSession", request);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto f = kvt_wire::parse(*answer, "StartAuthSessionResponse", {{1, "session_code"}, {2, "login_url"}}, {},
                           {1, 2});
  if (!f) return std::unexpected(transport_message(f.error()));
  DeviceAuthorization out;
  for (auto [it, end] = f->bytes.equal_range(1); it != end; ++it) out.device_code = it->second;
  for (auto [it, end] = f->bytes.equal_range(2); it != end; ++it) out.verification_uri = it->second;
  out.interval_seconds = 5;
  out.expires_in_seconds = 150;
  return out;
}

TransportResult<DeviceTokenPoll> KvtAuthFlows::poll_device_token(std::string_view auth_url, std::string_view client_state,
                                                                 std::string_view device_code) {
  std::string request;
  kvt_wire::put_string(request, 1, device_code);
  kvt_wire::put_string(request, 2, client_state);
  auto answer = call(auth_url, "GetAuthSession", request);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto token = embedded_user_token(*answer, "GetAuthSessionResponse", 1, "user_token");
  if (!token) return std::unexpected(std::move(token).error());
  if (!*token) return DeviceTokenPoll{DevicePending{}};
  return DeviceTokenPoll{granted_from(**token)};
}

TransportResult<GrantedToken> KvtAuthFlows::exchange_token(std::string_view auth_url, std::string_view subject_token,
                                                           std::string_view subject_token_type) {
  std::string request;
  kvt_wire::put_string(request, 1, subject_token);
  kvt_wire::put_string(request, 2, subject_token_type);
  auto answer = call(auth_url, "ExchangeExternalTokenForUserToken", request);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto token = embedded_user_token(*answer, "ExchangeExternalTokenForUserTokenResponse", 1, "user_token");
  if (!token) return std::unexpected(std::move(token).error());
  if (!*token) return std::unexpected(transport_message("empty user token in exchange response"));
  return granted_from(**token);
}

TransportResult<GrantedToken> KvtAuthFlows::client_credentials_grant(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(not_supported("client credentials login against the gRPC auth service"));
}
TransportResult<GrantedToken> KvtAuthFlows::refresh_grant(std::string_view, std::string_view) {
  return std::unexpected(not_supported("refresh_authentication"));
}
TransportResult<void> KvtAuthFlows::revoke_token(std::string_view, std::string_view) {
  return std::unexpected(not_supported("token revocation at the gRPC auth service"));
}

TransportResult<ResourceToken> KvtAuthFlows::exchange_for_resources(std::string_view auth_url, std::string_view login_token,
                                                                    const std::vector<std::string>& resource_ids) {
  bool ok = !resource_ids.empty();
  for (const auto& id : resource_ids) ok = ok && !id.empty();
  if (!ok) return std::unexpected(transport_message("a custom resource exchange needs at least one non-empty resource ID"));
  // gRPC metadata values are printable ASCII; the channel would refuse any
  // other byte only after the connect, as if the server had.
  for (unsigned char c : login_token)
    if (c < 0x20 || c > 0x7e)
      return std::unexpected(transport_message("invalid metadata value: failed to parse header value"));
  RequestMetadata metadata;
  insert_authorization_metadata(metadata, "Bearer " + std::string(login_token));
  std::string request;
  for (const auto& id : resource_ids) kvt_wire::put_string(request, 1, id);
  auto answer = call(auth_url, "ExchangeUserTokenForMultiresourceToken", request, metadata);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto token = embedded_user_token(*answer, "ExchangeUserTokenForMultiresourceTokenResponse", 1, "token");
  if (!token) return std::unexpected(std::move(token).error());
  if (!*token) return std::unexpected(transport_message("empty token in exchange response"));
  return ResourceToken{(*token)->user_token, {}, expiry_ms((*token)->expires_at)};
}

TransportResult<ResourceToken> KvtAuthFlows::exchange_for_partition(std::string_view auth_url, std::string_view login_token,
                                                                    const PartitionId& partition) {
  return exchange_for_resources(auth_url, login_token, {"kvt-" + fmt_id16_hex(partition)});
}

// ---------------------------------------------------------------- wire form

namespace kvt_wire {
namespace {
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
bool get_varint(std::string_view data, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= data.size()) return false;
    const auto b = static_cast<std::uint8_t>(data[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}
// Past the rest of a group that began with `field`'s start tag, nested groups
// included (as deep as protocol buffers' own limit).
bool skip_group(std::string_view data, std::size_t& at, std::uint64_t field, int depth = 0) {
  if (depth >= 100) return false;
  for (;;) {
    std::uint64_t key = 0, v = 0;
    if (!get_varint(data, at, key)) return false;
    switch (key & 7) {
      case 0:
        if (!get_varint(data, at, v)) return false;
        break;
      case 1:
        if (data.size() - at < 8) return false;
        at += 8;
        break;
      case 2:
        if (!get_varint(data, at, v) || v > data.size() - at) return false;
        at += v;
        break;
      case 3:
        if (!skip_group(data, at, key >> 3, depth + 1)) return false;
        break;
      case 4: return (key >> 3) == field;
      case 5:
        if (data.size() - at < 4) return false;
        at += 4;
        break;
      default: return false;
    }
  }
}
}  // namespace

void put_string(std::string& out, std::uint32_t field, std::string_view value) {
  if (value.empty()) return;
  put_message(out, field, value);
}
void put_message(std::string& out, std::uint32_t field, std::string_view message) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, message.size());
  out.append(message);
}
void put_int64(std::string& out, std::uint32_t field, std::int64_t value) {
  if (value == 0) return;
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 0);
  put_varint(out, static_cast<std::uint64_t>(value));
}

std::expected<Fields, std::string> parse(std::string_view data, std::string_view message,
                                         std::map<std::uint32_t, std::string> length_fields,
                                         std::map<std::uint32_t, std::string> varint_fields,
                                         const std::set<std::uint32_t>& string_fields) {
  Fields out;
  std::size_t at = 0;
  auto bad = [&](std::string_view field) {
    return std::unexpected("failed to decode " + std::string(message) + "." + std::string(field));
  };
  while (at < data.size()) {
    std::uint64_t key = 0;
    // Field numbers run from 1 to 2^29 - 1; protobuf refuses any other tag.
    if (!get_varint(data, at, key) || key > 0xffffffffu || (key >> 3) == 0) return bad("(tag)");
    const auto field = static_cast<std::uint32_t>(key >> 3);
    const auto wire = static_cast<int>(key & 7);
    const bool want_len = length_fields.count(field) > 0;
    const bool want_varint = varint_fields.count(field) > 0;
    if ((want_len && wire != 2) || (want_varint && wire != 0))
      return bad(want_len ? length_fields[field] : varint_fields[field]);
    switch (wire) {
      case 0: {
        std::uint64_t v = 0;
        if (!get_varint(data, at, v)) return bad(want_varint ? varint_fields[field] : "(unknown)");
        if (want_varint) out.varints[field] = v;
        break;
      }
      case 1:
        if (data.size() - at < 8) return bad("(unknown)");
        at += 8;
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!get_varint(data, at, len) || len > data.size() - at) return bad(want_len ? length_fields[field] : "(unknown)");
        const auto value = data.substr(at, len);
        // A user id or token that is not text would end up in the token map,
        // whose file then no longer loads as a whole.
        if (want_len && string_fields.count(field) > 0 && !is_valid_utf8(value))
          return std::unexpected("failed to decode " + std::string(message) + "." + length_fields[field] +
                                 ": invalid UTF-8");
        if (want_len) out.bytes.emplace(field, std::string(value));
        at += len;
        break;
      }
      case 3:
        if (!skip_group(data, at, field)) return bad("(unknown)");
        break;
      case 5:
        if (data.size() - at < 4) return bad("(unknown)");
        at += 4;
        break;
      default: return bad("(wire type)");
    }
  }
  return out;
}
}  // namespace kvt_wire

}  // namespace vossel::auth
