#include "request_auth.hpp"

#include "call_context.hpp"
#include "remote_wiring.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "vossel/auth/async.hpp"
#include "vossel/auth/auth_schemes.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/oidc_flows.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/grpc/kvt_auth_connector.hpp"
#include "vossel/remote/connect_checks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::detail {
namespace {

constexpr const char* kRequestAuthTarget = "vossel_transport::auth::exchange";

struct IdentityBook {
  std::mutex lock;
  std::map<const storage::ExecutionContext*, CallIdentity> identities;  // guarded by lock
  // Numbers of the supplied credential pairs seen (token sources).
  std::map<std::pair<std::string, std::string>, std::uint64_t> supplied_pairs;  // guarded by lock
};
IdentityBook& identity_book() {
  static IdentityBook* book = new IdentityBook();
  return *book;
}

// The server's authentication settings from its environment, along the path
// the auth mode picks there; none when the environment cannot be read. A
// sign-in at the server's identity provider keeps its tokens under the
// issuer: a call to that server looks for them there, not under an
// authentication URL the server may not even advertise.
asio::awaitable<std::optional<vossel::auth::AuthSettings>> server_auth_settings(const std::string& url,
                                                                                VosselAuthMode mode) {
  auto environment = co_await remote_environment(url);
  if (!environment) {
    VOSSEL_LOG(base::kLogInfo, kRequestAuthTarget,
               "No environment of " + url + " for the call's token: " + environment.error().display());
    co_return std::nullopt;
  }
  auto path = remote::select_authentication_path(static_cast<remote::AuthMode>(mode), *environment);
  if (path && path->kind == remote::AuthenticationPath::Kind::Oidc && environment->oidc)
    co_return identity_provider_settings(*environment->oidc);
  co_return auth_settings_of(environment->endpoint.auth_url.value_or(""));
}

// The flows of an authentication URL that names no registered
// implementation: every operation fails with the reason it did not resolve,
// so that a sign-in or a token request shows it.
class UnresolvedFlows final : public vossel::auth::OidcFlows {
 public:
  explicit UnresolvedFlows(error_set::TransportError why) : why_(std::move(why)) {}
  vossel::auth::TransportResult<vossel::auth::DeviceAuthorization> start_device_authorization(std::string_view,
                                                                                              std::string_view) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<vossel::auth::DeviceTokenPoll> poll_device_token(std::string_view, std::string_view,
                                                                                 std::string_view) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<vossel::auth::GrantedToken> exchange_token(std::string_view, std::string_view,
                                                                           std::string_view) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<vossel::auth::GrantedToken> client_credentials_grant(std::string_view, std::string_view,
                                                                                     std::string_view) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<vossel::auth::GrantedToken> refresh_grant(std::string_view, std::string_view) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<void> revoke_token(std::string_view, std::string_view) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<vossel::auth::ResourceToken> exchange_for_partition(
      std::string_view, std::string_view, const vossel::auth::PartitionId&) override {
    return std::unexpected(why_);
  }
  vossel::auth::TransportResult<vossel::auth::ResourceToken> exchange_for_resources(
      std::string_view, std::string_view, const std::vector<std::string>&) override {
    return std::unexpected(why_);
  }

 private:
  error_set::TransportError why_;
};

}  // namespace

vossel::auth::AuthSettings identity_provider_settings(const grpc::Oidc& advertised) {
  vossel::auth::Oidc oidc;
  oidc.issuer = advertised.issuer;
  oidc.client_id = advertised.client_id;
  oidc.scopes = advertised.scopes;
  oidc.preferred = advertised.preferred;
  oidc.resource_template = advertised.resource_template;
  oidc.scope_template = advertised.scope_template;
  oidc.token_exchange_issuer = advertised.token_exchange_issuer;
  oidc.client_credentials_scopes = advertised.client_credentials_scopes;
  return vossel::auth::AuthSettings{advertised.issuer, vossel::auth::build_oidc_flows(oidc)};
}

vossel::auth::AuthSettings auth_settings_of(std::string auth_url) {
  // A server's own login service is reached over this transport's channels
  // (exchanges too, not only a sign-in of this process).
  grpc::install_grpc_kvt_auth_connector();
  vossel::auth::AuthSettings settings;
  settings.auth_url = std::move(auth_url);
  if (settings.auth_url.empty()) {
    settings.flows = vossel::auth::no_auth_implementation().flows;
    return settings;
  }
  auto resolved = vossel::auth::resolve_auth_implementation(settings.auth_url);
  settings.flows = resolved ? resolved->flows : std::make_shared<UnresolvedFlows>(std::move(resolved).error());
  return settings;
}

namespace {
std::atomic<std::uint64_t> g_credentials_generation{0};
}  // namespace

std::uint64_t credentials_generation() { return g_credentials_generation.load(); }
void note_credentials_replaced() {
  g_credentials_generation.fetch_add(1);
  grpc::notify_credentials_replaced_everywhere();
}

void record_call_identity(const storage::ExecutionContext* context, CallIdentity identity) {
  if (identity.identity.empty()) return;
  IdentityBook& book = identity_book();
  std::lock_guard guard(book.lock);
  book.identities[context] = std::move(identity);
}

void forget_call_identity(const storage::ExecutionContext* context) {
  IdentityBook& book = identity_book();
  std::lock_guard guard(book.lock);
  book.identities.erase(context);
}

CallIdentity current_call_credentials() {
  auto context = storage::try_current_execution_context();
  if (!context) return {};
  IdentityBook& book = identity_book();
  std::lock_guard guard(book.lock);
  auto found = book.identities.find(storage::call_record_key(*context));
  return found == book.identities.end() ? CallIdentity{} : found->second;
}

std::string current_call_identity() { return current_call_credentials().identity; }

namespace {

// The credentials the current call supplied for `identity`; none for another.
CallIdentity supplied_for(const std::string& identity) {
  CallIdentity call = current_call_credentials();
  if (identity.empty() || call.identity != identity) return CallIdentity{identity, {}, {}};
  return call;
}

}  // namespace

std::string token_source_name(const std::string& url, const std::string& identity) {
  const std::string name = identity.empty() ? url : identity + " at " + url;
  const CallIdentity call = supplied_for(identity);
  if (!call.supplies_credentials()) return name;
  IdentityBook& book = identity_book();
  std::lock_guard guard(book.lock);
  auto [at, added] = book.supplied_pairs.try_emplace({call.supplied_identity_token, call.supplied_access_token},
                                                     book.supplied_pairs.size() + 1);
  (void)added;
  return name + " with supplied credentials #" + std::to_string(at->second);
}

grpc::ObtainAuthorization request_authorization(std::string url, storage::Id16 repository, std::string identity) {
  CallIdentity call = supplied_for(identity);
  return [url = std::move(url), repository, call = std::move(call), mode = current_call_auth_mode()]()
             -> asio::awaitable<grpc::TransportResult<grpc::Authorization>> {
    const std::string& identity = call.identity;
    auto reading = server_auth_settings(url, mode);
    auto settings = co_await std::move(reading);
    if (!settings) co_return grpc::Authorization{};
    vossel::auth::PartitionId partition{};
    std::copy(repository.begin(), repository.end(), partition.begin());
    auto resolving = vossel::auth::co_request_credentials(partition, vossel::auth::url_host(url), identity,
                                                          call.supplied_identity_token, call.supplied_access_token,
                                                          std::move(*settings));
    auto credentials = co_await std::move(resolving);
    grpc::Authorization out;
    out.token = credentials.authorization_token.empty() ? credentials.authentication_token
                                                        : credentials.authorization_token;
    co_return out;
  };
}

asio::awaitable<grpc::TransportResult<std::string>> signed_in_identity(std::string url, storage::Id16 repository) {
  auto reading = server_auth_settings(url, current_call_auth_mode());
  auto settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  vossel::auth::PartitionId partition{};
  std::copy(repository.begin(), repository.end(), partition.begin());
  auto resolving = vossel::auth::co_request_credentials(partition, vossel::auth::url_host(url), std::string(),
                                                        std::string(), std::string(), std::move(*settings));
  auto credentials = co_await std::move(resolving);
  co_return std::move(credentials.identity);
}

asio::awaitable<grpc::TransportResult<void>> forget_refused_authorization(std::string url, storage::Id16 repository,
                                                                     CallIdentity call, std::string refused) {
  // A call naming nobody acts as the identity picked from the store, and
  // that one's token was refused: kept, it would be sent again until it
  // expired.
  if (call.identity.empty()) {
    auto picking = signed_in_identity(url, repository);
    auto picked = co_await std::move(picking);
    if (!picked || picked->empty()) co_return grpc::TransportResult<void>{};
    call.identity = std::move(*picked);
  }
  auto reading = server_auth_settings(url, current_call_auth_mode());
  auto settings = co_await std::move(reading);
  if (!settings) co_return grpc::TransportResult<void>{};
  vossel::auth::PartitionId partition{};
  std::copy(repository.begin(), repository.end(), partition.begin());
  auto removing =
      vossel::auth::co_remove_refused_token(std::move(*settings), call.identity, vossel::auth::url_host(url),
                                            call.supplied_identity_token, partition, std::move(refused));
  co_await std::move(removing);
  co_return grpc::TransportResult<void>{};
}

grpc::ForgetRefusedAuthorization refusal_hook(std::string url, storage::Id16 repository, std::string identity) {
  CallIdentity call = supplied_for(identity);
  const bool none = std::all_of(repository.begin(), repository.end(), [](std::uint8_t b) { return b == 0; });
  if (none || !call.supplied_access_token.empty()) return {};
  return [url = std::move(url), repository, call = std::move(call)](std::string refused) -> asio::awaitable<void> {
    auto forgetting = forget_refused_authorization(url, repository, call, std::move(refused));
    co_await std::move(forgetting);
  };
}

void take_remote_tokens(grpc::ServiceClientOptions& options, const std::string& remote_url) {
  const std::string identity = current_call_identity();
  options.obtain = request_authorization(remote_url, options.repository, identity);
  options.forget_refused = refusal_hook(remote_url, options.repository, identity);
  options.obtain_for = [remote_url, identity](const storage::Id16& repository) {
    return request_authorization(remote_url, repository, identity);
  };
  options.forget_refused_for = [remote_url, identity](const storage::Id16& repository) {
    return refusal_hook(remote_url, repository, identity);
  };
}

}  // namespace vossel::client::detail
