// The subscribe and unsubscribe operations, run on the interface library's
// registry (at most one live subscription per repository in the process),
// its factory table of endpoint schemes and its stop. This library adds the
// repository's endpoint and the retrying stream whose loop keeps a share of
// the subscribing call's relay, so its events keep reaching that call's
// callback until it is stopped (unsubscribe, a later subscribe that finds it
// inactive, or the engine's shutdown).

#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "client_shutdown.hpp"
#include "debug_text.hpp"
#include "notification_client.hpp"
#include "remote_wiring.hpp"
#include "request_auth.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/interface/notifications.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/repository_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::notification {
namespace {

namespace fs = std::filesystem;
using detail::Outcome;
using RepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::RepositoryError;
using vossel::repository::SharedRepository;

constexpr std::string_view kSubscribeSpan = "vossel::notification::subscribe";
constexpr std::string_view kUnsubscribeSpan = "vossel::notification::unsubscribe";
constexpr const char* kOffline = "notifications not available when offline";

RepoOutcome outcome_of(interface::NotificationResult<void> result) {
  if (!result) return vossel::repository::outcome_of_error(RepositoryError(std::move(result).error()));
  return RepoOutcome{};
}

// The schemes of the remote protocols (an address without one is "vossels").
bool remote_scheme(const std::string& url) {
  const std::string scheme =
      url.find("://") == std::string::npos ? std::string("vossels") : interface::notification_url_scheme(url);
  for (const char* known : {"vossel", "vossels", "kvt", "kvts", "grpc", "grpcs"})
    if (scheme == known) return true;
  return false;
}

// The repository's remote and the notification endpoint its server
// advertises; a call that must stay local, no remote or one no protocol
// serves, and no endpoint found are all offline.
asio::awaitable<interface::NotificationResult<interface::NotificationConnection>> remote_connection(
    std::optional<std::string> remote, storage::Id16 id, bool local) {
  if (local || !remote || remote->empty() || !remote_scheme(*remote))
    co_return std::unexpected(grpc::other_error(kOffline));
  auto finding = detail::notification_endpoint(*remote);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) co_return std::unexpected(grpc::other_error(kOffline));
  interface::NotificationConnection connection;
  connection.remote_url = *remote;
  connection.notification_url = **found;
  connection.options = detail::service_options(**found, id, "notification");
  // The token comes from the remote's own authentication settings.
  detail::take_remote_tokens(connection.options, detail::transport_address(*remote));
  co_return connection;
}

// The client library's stream: opened with retries, its loop turning the
// server's messages into events of the subscribing call.
asio::awaitable<interface::NotificationResult<interface::NotificationTaskHandle>> open_retrying(
    std::shared_ptr<grpc::NotificationClient> client, storage::Id16 id) {
  detail::NotificationConnector connect =
      [client]() -> asio::awaitable<grpc::TransportResult<std::shared_ptr<grpc::NotificationClient>>> {
    co_return client;
  };
  auto subscribing = detail::subscribe_notifications(std::move(connect), id);
  auto subscribed = co_await std::move(subscribing);
  if (subscribed) detail::install_client_shutdown_drain();
  co_return subscribed;
}

asio::awaitable<RepoOutcome> subscribe_body(SharedRepository repository, bool local) {
  const storage::Id16 id = repository->id();
  interface::NotificationTarget target;
  target.repository = id;
  target.acquire_connection = [remote = repository->config.remote_url, id, local]() {
    return remote_connection(remote, id, local);
  };
  target.open_subscription = open_retrying;
  target.call_cancelled = vossel::repository::current_call_cancellation();
  auto subscribing = interface::subscribe_to_notifications(std::move(target));
  co_return outcome_of(co_await std::move(subscribing));
}

asio::awaitable<RepoOutcome> unsubscribe_body(SharedRepository repository) {
  auto unsubscribing = interface::unsubscribe_from_notifications(repository->id());
  co_return outcome_of(co_await std::move(unsubscribing));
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

std::size_t live_subscription_count() { return interface::NotificationSubscriptionRegistry::process().live_count(); }

}  // namespace vossel::client::notification

namespace vossel::client::detail {

asio::awaitable<void> stop_all_subscriptions() {
  for (auto& subscription : interface::NotificationSubscriptionRegistry::process().take_all()) {
    auto stopping = interface::stop_notification_subscription(std::move(subscription));
    co_await std::move(stopping);
  }
}

}  // namespace vossel::client::detail
