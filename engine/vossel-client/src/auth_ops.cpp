#include <asio/awaitable.hpp>

#include <chrono>

#include "client_frame.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::auth {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;

constexpr std::uint32_t kSignInService = 2;
constexpr std::uint32_t kLookupService = 3;

std::string host_of(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return vossel::auth::url_host(text);
}

asio::awaitable<Outcome> emit_identities() {
  // The token store's locks block: off the runtime's workers.
  std::move_only_function<std::vector<vossel::auth::StoredIdentity>()> list = [] {
    return vossel::auth::open_token_store(false);
  };
  const base::RuntimeHandle runtime = base::current_or_main_runtime_handle();
  auto listed = co_await runtime.spawn_blocking<std::vector<vossel::auth::StoredIdentity>>(std::move(list));
  if (!listed) co_return detail::not_available("reading the token store: " + listed.error().message);
  for (auto& stored : *listed) {
    VosselRemoteIdentityEvent event;
    event.identity = stored.record.user_id;
    event.remotes.push_back(stored.server);
    for (auto& domain : stored.record.acceptable_root_domains) event.remotes.push_back(domain);
    event.expiry_ms = stored.expiry_ms;
    event.server = stored.server;
    event.repository = stored.repository;
    vossel::storage::emit_engine_event(VosselEvent{kRemoteIdentityEventKind, std::any(std::move(event))});
  }
  co_return Outcome{};
}

}  // namespace

VosselCall lookup_remote_identities(VosselGlobals globals, std::uint8_t flag,
                                    std::optional<VosselEventCallback> callback) {
  CallPlan plan{"lookup_remote_identities", kLookupService, detail::Road::RepositoryLess, true, false,
                std::any(flag), "{ flag: " + std::to_string(flag) + " }"};
  globals.path.clear();  // the lookup addresses no repository
  detail::CallBody body = [](fs::path) -> asio::awaitable<Outcome> { co_return co_await emit_identities(); };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall sign_in_to_remote(VosselGlobals globals, std::string remote, std::optional<VosselEventCallback> callback) {
  CallPlan plan{"sign_in_to_remote", kSignInService, detail::Road::RepositoryLess, true, false, std::any(remote),
                "{ remote: \"" + remote + "\" }"};
  globals.path.clear();
  detail::CallBody body = [](fs::path) -> asio::awaitable<Outcome> {
    co_return detail::not_available("sign_in_to_remote");
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

bool remote_name_serves(std::string_view name, std::string_view remote) {
  const std::string host = host_of(remote);
  const std::string served = host_of(name);
  if (host.empty() || served.empty() || served == ".") return false;
  return vossel::auth::host_in_domains(host, {served});
}

std::optional<std::string> pick_identity_for_remote(const std::vector<VosselEvent>& events, std::string_view remote,
                                                    std::uint64_t now_ms) {
  for (const auto& event : events) {
    const auto* record = event.kind == kRemoteIdentityEventKind ? event.payload_as<VosselRemoteIdentityEvent>() : nullptr;
    if (record == nullptr || record->flag != 0) continue;
    if (record->expiry_ms != 0 && record->expiry_ms <= now_ms) continue;
    for (const auto& name : record->remotes)
      if (!name.empty() && remote_name_serves(name, remote)) return record->identity;
  }
  return std::nullopt;
}

std::optional<std::string> current_identity_for_remote(const VosselGlobals& globals, std::string_view remote,
                                                       std::uint8_t flag) {
  EventLog log;
  VosselCall call = lookup_remote_identities(globals, flag, log.callback());
  if (call.wait() != 0) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return pick_identity_for_remote(log.take(), remote, static_cast<std::uint64_t>(now));
}

}  // namespace vossel::client::auth
