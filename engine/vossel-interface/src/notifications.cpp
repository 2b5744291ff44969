#include "vossel/interface/notifications.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/storage/wake_all_notification.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::interface {

struct NotificationSubscription {
  // The task runs on this strand; the signal is emitted on it too, which
  // ends a read of the stream that is waiting for the server.
  asio::strand<asio::io_context::executor_type> strand{base::main_runtime_handle().executor()};
  asio::cancellation_signal signal;
  base::CancelSource cancel;
  std::atomic<bool> finished{false};
  storage::WakeAllNotification ended;
  std::mutex callback_lock;
  NotificationCallback callback;  // guarded by callback_lock; released once stopped
  std::unique_ptr<grpc::NotificationStream> stream;
  std::shared_ptr<grpc::NotificationClient> client;
  // Set when the opener's task drives the stream instead of ours.
  std::optional<NotificationTaskHandle> task;
};

namespace {

std::string repo_hex(const RepositoryKey& id) { return error_set::to_lower_hex(id.data(), id.size()); }

void notification_log(const std::string& text) { VOSSEL_LOG(base::kLogDebug, kNotificationLogTarget, text); }

NotificationError offline(std::source_location loc = std::source_location::current()) {
  return NotificationError::internal("notifications not available when offline", loc);
}

NotificationError cancelled(std::source_location loc = std::source_location::current()) {
  return NotificationError::internal("notification subscription cancelled", loc);
}

bool refused_sign_in(const NotificationError& error) {
  return error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>();
}

struct FactoryTable {
  std::mutex lock;
  std::map<std::string, NotificationClientFactory> factories;  // guarded by lock
};

FactoryTable& factory_table() {
  static FactoryTable* const table = [] {
    auto* t = new FactoryTable();
    NotificationClientFactory streaming = [](const NotificationConnection& connection, const std::string& endpoint)
        -> asio::awaitable<NotificationResult<std::shared_ptr<grpc::NotificationClient>>> {
      grpc::ServiceClientOptions options = connection.options;
      options.service_url = endpoint;
      auto connected = co_await grpc::connect_notification_client(std::move(options));
      // A channel that cannot be set up is an outage; a refused sign-in says so.
      if (!connected && refused_sign_in(connected.error()))
        co_return std::unexpected(std::move(connected).error().context("connecting to remote for notifications"));
      if (!connected) co_return std::unexpected(offline());
      co_return connected;
    };
    for (const char* scheme : {"https", "vossel", "vossels", "kvt", "kvts", "grpc", "grpcs"})
      t->factories[scheme] = streaming;
    return t;
  }();
  return *table;
}

using NextEvent = std::optional<std::expected<grpc::NotificationEvent, grpc::RemoteStatus>>;

asio::awaitable<NextEvent> read_next_event(NotificationSubscription& s) {
  try {
    co_return co_await asio::co_spawn(s.strand, s.stream->next(),
                                      asio::bind_cancellation_slot(s.signal.slot(), asio::use_awaitable));
  } catch (const std::exception&) {
    // A read ended by the stop's cancellation: the stream is over for us.
    co_return NextEvent{};
  }
}

asio::awaitable<void> drive_subscription(std::shared_ptr<NotificationSubscription> s) {
  while (!s->cancel.is_cancelled()) {
    auto next = co_await read_next_event(*s);
    if (!next || !next->has_value()) break;
    std::lock_guard guard(s->callback_lock);
    if (s->cancel.is_cancelled() || !s->callback) break;
    s->callback(**next);
  }
  s->finished.store(true);
  s->ended.notify_waiters();
}

}  // namespace

std::string notification_url_scheme(std::string_view url) {
  const auto end = url.find("://");
  return end == std::string_view::npos ? std::string("vossel") : std::string(url.substr(0, end));
}

void register_notification_factory(const std::string& scheme, NotificationClientFactory factory) {
  FactoryTable& t = factory_table();
  std::lock_guard guard(t.lock);
  t.factories[scheme] = std::move(factory);
}

std::optional<NotificationClientFactory> notification_factory_for(const std::string& scheme) {
  FactoryTable& t = factory_table();
  std::lock_guard guard(t.lock);
  auto it = t.factories.find(scheme);
  if (it == t.factories.end()) return std::nullopt;
  return it->second;
}

NotificationSubscriptionRegistry& NotificationSubscriptionRegistry::process() {
  static NotificationSubscriptionRegistry* const registry = new NotificationSubscriptionRegistry();
  return *registry;
}

std::shared_ptr<NotificationSubscription> NotificationSubscriptionRegistry::find(const RepositoryKey& repository) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(repository);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<NotificationSubscription> NotificationSubscriptionRegistry::take(const RepositoryKey& repository) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(repository);
  if (it == entries_.end()) return nullptr;
  auto out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::shared_ptr<NotificationSubscription> NotificationSubscriptionRegistry::put(
    const RepositoryKey& repository, std::shared_ptr<NotificationSubscription> subscription) {
  std::lock_guard guard(lock_);
  auto& slot = entries_[repository];
  auto displaced = std::move(slot);
  slot = std::move(subscription);
  return displaced;
}

std::vector<std::shared_ptr<NotificationSubscription>> NotificationSubscriptionRegistry::take_all() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<NotificationSubscription>> out;
  for (auto& [repository, subscription] : entries_) out.push_back(std::move(subscription));
  entries_.clear();
  return out;
}

std::size_t NotificationSubscriptionRegistry::live_count() const {
  std::lock_guard guard(lock_);
  std::size_t live = 0;
  for (const auto& [repository, subscription] : entries_)
    if (subscription && subscription_is_active(*subscription)) ++live;
  return live;
}

bool subscription_is_active(const NotificationSubscription& subscription) {
  if (subscription.task) return subscription.task->active() && !subscription.task->loop_ended();
  return !subscription.cancel.is_cancelled() && !subscription.finished.load();
}

asio::awaitable<void> stop_notification_subscription(std::shared_ptr<NotificationSubscription> subscription) {
  if (!subscription) co_return;
  subscription->cancel.cancel();
  if (subscription->task) {
    subscription->task->cancel.cancel();
    const base::CancelToken ended = subscription->task->ended.token();
    while (!ended.is_cancelled()) (void)co_await base::sleep_for(std::chrono::hours(24), ended);
    std::lock_guard guard(subscription->callback_lock);
    subscription->callback = nullptr;
    co_return;
  }
  asio::post(subscription->strand, [subscription] { subscription->signal.emit(asio::cancellation_type::all); });
  while (!subscription->finished.load()) {
    auto registration = subscription->ended.register_waiter();
    if (subscription->finished.load()) break;
    co_await subscription->ended.wait(registration);
  }
  std::lock_guard guard(subscription->callback_lock);
  subscription->callback = nullptr;
}

asio::awaitable<NotificationResult<void>> subscribe_to_notifications(NotificationTarget target,
                                                                     NotificationSubscriptionRegistry& registry) {
  if (auto existing = registry.find(target.repository); existing && subscription_is_active(*existing))
    co_return NotificationResult<void>{};
  if (auto inactive = registry.take(target.repository)) {
    notification_log("Discarding inactive notification subscription for " + repo_hex(target.repository));
    co_await stop_notification_subscription(std::move(inactive));
  }
  if (target.call_cancelled.is_cancelled()) co_return std::unexpected(cancelled());

  auto connection = co_await target.acquire_connection();
  if (!connection) {
    if (refused_sign_in(connection.error()))
      co_return std::unexpected(std::move(connection).error().context("connecting to remote for notifications"));
    co_return std::unexpected(offline());
  }
  const std::string endpoint =
      connection->notification_url.empty() ? connection->remote_url : connection->notification_url;
  notification_log("Creating notification client");
  notification_log("Creating notification client for endpoint: " + endpoint);
  auto factory = notification_factory_for(notification_url_scheme(endpoint));
  if (!factory) co_return std::unexpected(NotificationError::internal("notification service type not supported"));
  auto client = co_await (*factory)(*connection, endpoint);
  if (!client) co_return std::unexpected(std::move(client).error());

  notification_log("Subscribe to repository notifications for " + repo_hex(target.repository));
  auto subscription = std::make_shared<NotificationSubscription>();
  subscription->callback = std::move(target.callback);
  if (target.open_subscription) {
    auto opened = co_await target.open_subscription(*client, target.repository);
    // An attempt the caller's cancel cut short is the caller's cancel, as
    // when the cancel comes after the stream opened.
    if (!opened && target.call_cancelled.is_cancelled()) co_return std::unexpected(cancelled());
    if (!opened) co_return std::unexpected(std::move(opened).error());
    subscription->task = std::move(*opened);
  } else {
    auto stream = co_await (*client)->subscribe(target.repository);
    if (!stream && target.call_cancelled.is_cancelled()) co_return std::unexpected(cancelled());
    if (!stream) co_return std::unexpected(grpc::map_remote_status_error(stream.error()));
    subscription->client = std::move(*client);
    subscription->stream = std::move(*stream);
  }
  if (target.call_cancelled.is_cancelled()) {
    notification_log("Subscription for " + repo_hex(target.repository) + " cancelled before it was installed");
    // Our own task has not started yet: dropping the stream ends the call.
    if (subscription->task) co_await stop_notification_subscription(std::move(subscription));
    co_return std::unexpected(cancelled());
  }
  if (!subscription->task) asio::co_spawn(subscription->strand, drive_subscription(subscription), asio::detached);
  if (auto displaced = registry.put(target.repository, subscription))
    co_await stop_notification_subscription(std::move(displaced));
  notification_log("Subscribed to repository notifications for " + repo_hex(target.repository));
  co_return NotificationResult<void>{};
}

asio::awaitable<NotificationResult<void>> unsubscribe_from_notifications(const RepositoryKey& repository,
                                                                         NotificationSubscriptionRegistry& registry) {
  auto subscription = registry.take(repository);
  if (!subscription) co_return std::unexpected(offline());
  notification_log("Unsubscribing notification client from " + repo_hex(repository));
  co_await stop_notification_subscription(std::move(subscription));
  notification_log("Unsubscribed notification client from " + repo_hex(repository));
  co_return NotificationResult<void>{};
}

}  // namespace vossel::interface
