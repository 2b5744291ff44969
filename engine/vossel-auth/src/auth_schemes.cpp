#include "vossel/auth/auth_schemes.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "vossel/auth/kvt_auth.hpp"

namespace vossel::auth {
namespace {

class NoAuthFlows final : public OidcFlows {
  static TransportError none() { return not_supported("No authentication configured on server"); }

 public:
  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  TransportResult<GrantedToken> exchange_token(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  TransportResult<GrantedToken> client_credentials_grant(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  TransportResult<GrantedToken> refresh_grant(std::string_view, std::string_view) override { return std::unexpected(none()); }
  TransportResult<void> revoke_token(std::string_view, std::string_view) override { return std::unexpected(none()); }
  TransportResult<ResourceToken> exchange_for_partition(std::string_view, std::string_view, const PartitionId&) override {
    return std::unexpected(none());
  }
  TransportResult<ResourceToken> exchange_for_resources(std::string_view, std::string_view,
                                                        const std::vector<std::string>&) override {
    return std::unexpected(none());
  }
};

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, SharedOidcFlows>> entries;
};

// Filled once, on first use; never changed afterwards.
Registry& registry() {
  static Registry r;
  static std::once_flag filled;
  std::call_once(filled, [] {
    auto shared = std::make_shared<KvtAuthFlows>();
    r.entries = {{"zez-auth", shared}, {"https", shared}, {"http", shared}};
  });
  return r;
}

}  // namespace

TransportResult<AuthHandle> resolve_auth_implementation(std::string_view auth_url) {
  Registry& r = registry();
  const auto sep = auth_url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(transport_message("invalid auth URL (missing scheme): '" + std::string(auth_url) + "'"));
  const std::string scheme(auth_url.substr(0, sep));
  std::lock_guard lock(r.mutex);
  for (const auto& [name, flows] : r.entries)
    if (name == scheme) return AuthHandle{std::string(auth_url), flows};
  std::string names = "[";
  for (std::size_t i = 0; i < r.entries.size(); ++i) names += (i ? ", \"" : "\"") + r.entries[i].first + "\"";
  names += "]";
  return std::unexpected(transport_message("no authentication implementation registered for scheme '" + scheme +
                                           "' (available: " + names + ")"));
}

AuthHandle no_auth_implementation() {
  static const SharedOidcFlows none = std::make_shared<NoAuthFlows>();
  return AuthHandle{"", none};
}

}  // namespace vossel::auth
