#pragma once
// The client side of a repository's notification stream (private): opening
// the stream with bounded retries, then an event loop on the network runtime
// that turns every message into an engine event of the current call's
// context until the subscription is cancelled or the stream ends. The loop
// holds a share of the subscribing call's relay, so its events reach that
// call's callback after the call resolved.
//
// Log target "vossel_notification::client", debug level.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "vossel/base/backoff.hpp"
#include "vossel/base/cancel.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/grpc/transport_error.hpp"
#include "vossel/interface/notifications.hpp"

namespace vossel::client::detail {

inline constexpr const char* kNotificationLogTarget = "vossel_notification::client";

// The handle a subscribe returns. Cancelling ends the loop; the loop cancels
// the same token when it ends for any other reason. `ended` is cancelled by
// the loop as its very last step, after it released the stream and its
// share of the subscribing call's relay.
using NotificationSubscription = interface::NotificationTaskHandle;

using NotificationConnector =
    std::function<asio::awaitable<grpc::TransportResult<std::shared_ptr<grpc::NotificationClient>>>()>;
// One backoff step: false gives up. The default sleeps (base::wait_retry_backoff).
using BackoffWait = std::function<asio::awaitable<bool>(base::RetryState&)>;

// 100 ms first, at most 1000 ms, 10 retries, jitter 0.5.
base::RetryState notification_retry_policy();

// Connects, then opens the stream for `repository` (at most 11 attempts;
// 7 and 16 refuse at once). Failures: the connection's; the refusal mapped,
// with "subscribing to the notification stream"; "subscribing to stream"
// after the last retry; a task that did not finish, with "subscribing to
// notification stream"; "subscribing to stream cancelled" when the call's
// token or the awaiting coroutine's cancellation fired during a back-off.
asio::awaitable<grpc::TransportResult<NotificationSubscription>> subscribe_notifications(
    NotificationConnector connect, storage::Id16 repository, BackoffWait wait = {});

}  // namespace vossel::client::detail
