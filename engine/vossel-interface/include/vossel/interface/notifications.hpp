#pragma once
// At most one live subscription to the server's notification stream per
// repository for the whole process. Subscribing again while the
// subscription lives does nothing; an entry whose token was cancelled or
// whose task has ended counts as inactive and is replaced. Each
// subscription has one task: ours on the engine's main runtime, which reads
// the stream and hands every event to the subscription's callback, or the
// one the target's opener started (the client library's retrying loop).
//
// Stopping a subscription cancels its token, waits until its task has
// ended and then releases its callback; a cancelled task delivers no
// further event. The stream's `next()` must return once the subscription is
// cancelled (the gRPC stream's call ends when its reader is cancelled).
//
// Locks: the registry's and the factory table's mutexes are held only for
// map lookups and updates, never across an await or a callback. A
// subscription's callback lock is held while its callback runs, so a stop
// never releases the callback in the middle of a delivery.

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/cancel.hpp"
#include "vossel/grpc/notification_client.hpp"

namespace vossel::interface {

using NotificationError = error_set::TransportError;
template <class T>
using NotificationResult = std::expected<T, NotificationError>;
using RepositoryKey = storage::Id16;

inline constexpr const char* kNotificationLogTarget = "vossel_revision::notification";

// What the repository's remote connection tells about its notification service.
struct NotificationConnection {
  std::string remote_url;
  std::string notification_url;  // empty: the remote URL serves notifications
  grpc::ServiceClientOptions options;
};

using NotificationClientFactory = std::function<asio::awaitable<NotificationResult<std::shared_ptr<grpc::NotificationClient>>>(
    const NotificationConnection& connection, const std::string& endpoint)>;

// The scheme of `url` (before the first "://"), "vossel" without one.
std::string notification_url_scheme(std::string_view url);

// The process's factory table: filled on first use with the streaming
// client's factory under "https", "vossel", "vossels", "kvt", "kvts",
// "grpc" and "grpcs". `register_notification_factory` replaces one scheme's
// entry (tests use it for in-process servers).
void register_notification_factory(const std::string& scheme, NotificationClientFactory factory);
std::optional<NotificationClientFactory> notification_factory_for(const std::string& scheme);

using NotificationCallback = std::function<void(const grpc::NotificationEvent&)>;

// A subscription whose stream a task of the opener's own drives (the client
// library's retrying loop): cancelling `cancel` ends the task, which cancels
// `ended` as its very last step, after it let go of everything it held.
struct NotificationTaskHandle {
  base::CancelSource cancel;
  base::CancelSource ended;
  bool active() const { return !cancel.is_cancelled(); }
  bool loop_ended() const { return ended.is_cancelled(); }
};

// Opens the subscription for `repository` on a client a factory created.
using NotificationOpener = std::function<asio::awaitable<NotificationResult<NotificationTaskHandle>>(
    std::shared_ptr<grpc::NotificationClient> client, RepositoryKey repository)>;

struct NotificationSubscription;

class NotificationSubscriptionRegistry {
 public:
  // The one registry of the process.
  static NotificationSubscriptionRegistry& process();

  std::shared_ptr<NotificationSubscription> find(const RepositoryKey& repository) const;
  std::shared_ptr<NotificationSubscription> take(const RepositoryKey& repository);
  // The entry it displaced, if any.
  std::shared_ptr<NotificationSubscription> put(const RepositoryKey& repository,
                                                std::shared_ptr<NotificationSubscription> subscription);
  // Every entry, leaving the registry empty (the engine's shutdown).
  std::vector<std::shared_ptr<NotificationSubscription>> take_all();
  // Entries whose subscription is still active.
  std::size_t live_count() const;

 private:
  mutable std::mutex lock_;
  std::map<RepositoryKey, std::shared_ptr<NotificationSubscription>> entries_;  // guarded by lock_
};

bool subscription_is_active(const NotificationSubscription& subscription);
asio::awaitable<void> stop_notification_subscription(std::shared_ptr<NotificationSubscription> subscription);

struct NotificationTarget {
  RepositoryKey repository{};
  // The repository's remote connection; NoRemote when offline.
  std::function<asio::awaitable<NotificationResult<NotificationConnection>>()> acquire_connection;
  NotificationCallback callback;
  // Set: opens the subscription instead of the client's own subscribe, and
  // its task delivers the events (`callback` is then only released on stop).
  NotificationOpener open_subscription;
  // The caller gave up on the call: it fails with "notification
  // subscription cancelled" (also when the open it cut short failed),
  // nothing is installed, and a subscription opened meanwhile is stopped;
  // one installed after the caller left would live on with nobody to end it.
  base::CancelToken call_cancelled;
};

// Ensures a live subscription. Errors: kinds 16 and 17 of the connection
// with "connecting to remote for notifications"; any other connection
// failure "notifications not available when offline"; "notification service
// type not supported"; the client's and the subscription's own failures;
// "notification subscription cancelled".
asio::awaitable<NotificationResult<void>> subscribe_to_notifications(
    NotificationTarget target, NotificationSubscriptionRegistry& registry = NotificationSubscriptionRegistry::process());

// Ends the subscription; none: "notifications not available when offline".
asio::awaitable<NotificationResult<void>> unsubscribe_from_notifications(
    const RepositoryKey& repository,
    NotificationSubscriptionRegistry& registry = NotificationSubscriptionRegistry::process());

}  // namespace vossel::interface
