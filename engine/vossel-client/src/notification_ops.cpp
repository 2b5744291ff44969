// The subscribe and unsubscribe operations: at most one live subscription
// per repository in the process, kept in a registry by repository id. A
// subscription's loop keeps a share of the subscribing call's relay, so its
// events keep reaching that call's callback until it is stopped (unsubscribe,
// a later subscribe that finds it inactive, or the engine's shutdown).

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "client_frame.hpp"
#include "client_shutdown.hpp"
#include "debug_text.hpp"
#include "notification_client.hpp"
#include "remote_wiring.hpp"
#include "request_auth.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/error_set/dyn_error.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/interface/ids_text.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/repository_errors.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::notification {
namespace {

namespace fs = std::filesystem;
using detail::NotificationSubscription;
using detail::Outcome;
using RepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::RepositoryError;
using vossel::repository::SharedRepository;

constexpr std::string_view kSubscribeSpan = "vossel::notification::subscribe";
constexpr std::string_view kUnsubscribeSpan = "vossel::notification::unsubscribe";
constexpr const char* kRegistryTarget = "vossel_revision::notification";
constexpr const char* kOffline = "notifications not available when offline";
constexpr const char* kCancelled = "notification subscription cancelled";

void note(const std::string& text) { VOSSEL_LOG(base::kLogDebug, kRegistryTarget, text); }

std::string hex_id(const storage::Id16& id) { return interface::fmt_id16_hex(id); }

RepoOutcome internal_failure(std::string text) {
  return vossel::repository::outcome_of_error(
      RepositoryError::make(error_set::Internal{error_set::make_message_error(std::move(text))}));
}

// Process-wide; never destroyed, so a loop still running while the process
// exits never meets a registry that is gone.
struct Registry {
  std::mutex lock;
  std::map<storage::Id16, NotificationSubscription> entries;  // guarded by lock
};
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// Cancels the loop and waits until it has ended (its relay share released).
asio::awaitable<void> stop_subscription(NotificationSubscription subscription) {
  subscription.cancel.cancel();
  const base::CancelToken ended = subscription.ended.token();
  auto slept = co_await base::sleep_for(std::chrono::hours(24), ended);
  (void)slept;
}

// The text before "://"; "vossel" when there is none.
std::string scheme_of(const std::string& url) {
  const auto at = url.find("://");
  return at == std::string::npos ? std::string("vossel") : url.substr(0, at);
}

// The schemes of the remote protocols (an address without one is "vossels").
bool remote_scheme(const std::string& url) {
  const std::string scheme = url.find("://") == std::string::npos ? std::string("vossels") : scheme_of(url);
  for (const char* known : {"vossel", "vossels", "kvt", "kvts", "grpc", "grpcs"})
    if (scheme == known) return true;
  return false;
}

bool notification_scheme(const std::string& scheme) {
  for (const char* known : {"https", "vossel", "vossels", "kvt", "kvts", "grpc", "grpcs"})
    if (scheme == known) return true;
  return false;
}

asio::awaitable<RepoOutcome> subscribe_body(SharedRepository repository, bool local) {
  const storage::Id16 id = repository->id();
  std::optional<NotificationSubscription> discarded;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto found = r.entries.find(id); found != r.entries.end()) {
      if (found->second.active() && !found->second.loop_ended()) co_return RepoOutcome{};
      discarded = std::move(found->second);
      r.entries.erase(found);
    }
  }
  if (discarded) {
    note("Discarding inactive notification subscription for " + hex_id(id));
    auto stopping = stop_subscription(std::move(*discarded));
    co_await std::move(stopping);
  }
  // A caller that gave up on the call gets no subscription: one installed
  // after it left would keep its callback with nobody to unsubscribe it.
  const base::CancelToken cancelled = vossel::repository::current_call_cancellation();
  if (cancelled.is_cancelled()) co_return internal_failure(kCancelled);
  const auto& remote = repository->config.remote_url;
  if (local || !remote || remote->empty()) co_return internal_failure(kOffline);
  // A remote of a scheme no protocol serves cannot be connected at all.
  if (!remote_scheme(*remote)) co_return internal_failure(kOffline);
  auto finding = detail::notification_endpoint(*remote);
  auto found = co_await std::move(finding);
  if (!found) co_return vossel::repository::outcome_of_error(RepositoryError(std::move(found).error()));
  const std::optional<std::string> endpoint = std::move(*found);
  if (!endpoint) co_return internal_failure(kOffline);
  note("Creating notification client");
  note("Creating notification client for endpoint: " + *endpoint);
  if (!notification_scheme(scheme_of(*endpoint))) co_return internal_failure("notification service type not supported");
  grpc::ServiceClientOptions options = detail::service_options(*endpoint, id, "notification");
  // The token comes from the remote's own authentication settings.
  detail::take_remote_tokens(options, detail::transport_address(*remote));
  detail::NotificationConnector connect =
      [options = std::move(options)]()
      -> asio::awaitable<grpc::TransportResult<std::shared_ptr<grpc::NotificationClient>>> {
    auto connecting = grpc::connect_notification_client(options);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      const auto kind = connected.error().kind();
      if (kind == error_set::KindId::NotAuthenticated || kind == error_set::KindId::NotAuthorized)
        co_return std::unexpected(std::move(connected).error().context("connecting to remote for notifications"));
      co_return std::unexpected(grpc::other_error(kOffline));
    }
    co_return std::move(*connected);
  };
  note("Subscribe to repository notifications for " + hex_id(id));
  auto subscribing = detail::subscribe_notifications(std::move(connect), id);
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) co_return vossel::repository::outcome_of_error(RepositoryError(std::move(subscribed).error()));
  if (cancelled.is_cancelled()) {
    note("Subscription for " + hex_id(id) + " cancelled before it was installed");
    auto stopping = stop_subscription(std::move(*subscribed));
    co_await std::move(stopping);
    co_return internal_failure(kCancelled);
  }
  detail::install_client_shutdown_drain();
  std::optional<NotificationSubscription> displaced;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto found = r.entries.find(id); found != r.entries.end()) displaced = std::move(found->second);
    r.entries.insert_or_assign(id, std::move(*subscribed));
  }
  if (displaced) {
    auto stopping = stop_subscription(std::move(*displaced));
    co_await std::move(stopping);
  }
  note("Subscribed to repository notifications for " + hex_id(id));
  co_return RepoOutcome{};
}

asio::awaitable<RepoOutcome> unsubscribe_body(SharedRepository repository) {
  const storage::Id16 id = repository->id();
  std::optional<NotificationSubscription> taken;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto found = r.entries.find(id); found != r.entries.end()) {
      taken = std::move(found->second);
      r.entries.erase(found);
    }
  }
  if (!taken) co_return internal_failure(kOffline);
  note("Unsubscribing notification client from " + hex_id(id));
  auto stopping = stop_subscription(std::move(*taken));
  co_await std::move(stopping);
  note("Unsubscribed notification client from " + hex_id(id));
  co_return RepoOutcome{};
}

VosselCall start_notification_call(std::string_view span, std::uint32_t service, std::any args, std::string debug,
                                   VosselGlobals globals, std::optional<VosselEventCallback> callback,
                                   std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner) {
  detail::CallPlan plan{span, service, detail::Road::Repository, true, false, std::move(args), debug};
  detail::CallBody body = [span, debug, inner = std::move(inner)](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = inner;
    auto outcome = co_await vossel::repository::run_repository_call(
        span, std::move(absolute), vossel::repository::CallForm::Reading, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

std::string VosselNotificationSubscribeArgs::debug() const { return "VosselNotificationSubscribeArgs"; }
std::string VosselNotificationUnsubscribeArgs::debug() const { return "VosselNotificationUnsubscribeArgs"; }

VosselCall subscribe(VosselGlobals globals, VosselNotificationSubscribeArgs args,
                     std::optional<VosselEventCallback> callback) {
  const bool local = globals.local != 0 || globals.offline != 0;
  std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner = [local](SharedRepository repository) {
    return subscribe_body(std::move(repository), local);
  };
  return start_notification_call(kSubscribeSpan, 117, std::any(args), args.debug(), std::move(globals), std::move(callback),
                                 std::move(inner));
}

VosselCall unsubscribe(VosselGlobals globals, VosselNotificationUnsubscribeArgs args,
                       std::optional<VosselEventCallback> callback) {
  std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner = [](SharedRepository repository) {
    return unsubscribe_body(std::move(repository));
  };
  return start_notification_call(kUnsubscribeSpan, 118, std::any(args), args.debug(), std::move(globals), std::move(callback),
                                 std::move(inner));
}

std::size_t live_subscription_count() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  std::size_t live = 0;
  for (const auto& [id, subscription] : r.entries)
    if (subscription.active() && !subscription.loop_ended()) ++live;
  return live;
}

}  // namespace vossel::client::notification

namespace vossel::client::detail {

asio::awaitable<void> stop_all_subscriptions() {
  std::map<storage::Id16, NotificationSubscription> taken;
  {
    auto& r = notification::registry();
    std::lock_guard guard(r.lock);
    taken.swap(r.entries);
  }
  for (auto& [id, subscription] : taken) {
    auto stopping = notification::stop_subscription(std::move(subscription));
    co_await std::move(stopping);
  }
}

}  // namespace vossel::client::detail
