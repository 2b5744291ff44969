#pragma once
// The server-notification task of one opened Vossel project: it keeps a
// subscription to the server's notifications for the project's repository
// alive while the network and the server come and go, reconnects with
// back-off (or at once on a new token, the network's return or the server
// answering again), catches up after each reconnection and turns every event
// into reloads of the project's state. It is the main writer of the
// project's `ConnectionState`.
//
// Everything runs on one strand that `run_project_notifications` makes from
// the executor it is spawned on; the engine subscription runs on a thread of
// its own and meets the loop only through the event channel and the stream
// token. Failures are logged (target "app", field `repo`) and absorbed; the
// loop ends only through its token.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/engine_notifications.hpp"
#include "tw2/vossel_service/network_watch.hpp"
#include "tw2/vossel_service/notification_handling.hpp"
#include "tw2/vossel_service/reachability.hpp"

namespace tw2::vossel_service {

// The loop's periods; the program uses the defaults, tests shorten them.
struct NotificationLoopTiming {
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(60);
  std::chrono::steady_clock::duration probe = std::chrono::seconds(15);
  // The server probe's own limit.
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(6);
  // A stream that saw an event and ran this long resets the back-off.
  std::chrono::steady_clock::duration steady_stream = std::chrono::seconds(30);
  // Wait before reconnecting, by back-off index 0..5; `reconnect_backoff`
  // when empty.
  std::function<std::chrono::steady_clock::duration(std::size_t)> backoff;
  // The network poller's period.
  std::chrono::steady_clock::duration network_poll = std::chrono::seconds(1);
};

// Starts one subscription attempt and returns without waiting for it.
using SubscriptionStarter = std::function<void(SubscriptionRequest)>;

// `subscribe_project_notifications` with `calls`, each attempt on a thread
// of its own (an attempt blocks while it takes the key over and while the
// engine's subscribe call runs).
SubscriptionStarter subscription_starter(NotificationCalls calls);
// The same with the client interface's calls.
SubscriptionStarter engine_subscription_starter();

// The back end's environment probe of the server, run on the blocking pool.
SignInProbe engine_server_probe();

// What the loop works with. Empty members take the program's defaults:
// `subscribe` the engine subscription, `probe` the environment probe,
// `machine_offline` the back end's offline check, `refresh_remote_heads` a
// success without a listing.
struct NotificationLoopDeps {
  std::shared_ptr<VosselService> service;
  std::shared_ptr<VosselLoadProviders> providers;
  std::shared_ptr<BranchLoadGate> gate;
  std::function<asio::awaitable<std::expected<void, vcs::VcsError>>()> refresh_remote_heads;
  SubscriptionStarter subscribe;
  SignInProbe probe;
  std::function<bool()> machine_offline;
};

// The project's server, when it has one other than the local pseudo-remote;
// leaves the connection state alone otherwise. Offline machine: "offline".
// Otherwise the probe within `limit` decides "online" or "offline" and the
// reachability record follows it.
asio::awaitable<void> probe_server_reachability(VosselService& service, SignInProbe probe,
                                                std::function<bool()> machine_offline,
                                                std::chrono::steady_clock::duration limit);

// The loop itself, on the caller's strand; returns once `token` is cancelled.
asio::awaitable<void> run_notification_loop(NotificationLoopTiming timing, NotificationLoopDeps deps,
                                            vcs::CancellationToken token, NetworkReceiver network);

// The task body: the network watch's poller and loss watcher and the loop, on
// one strand; returns when the loop has returned, or rethrows what the loop
// threw (either way the watch is then closed and its two tasks end).
asio::awaitable<void> run_project_notifications(NotificationLoopTiming timing, NotificationLoopDeps deps,
                                                vcs::CancellationToken token);

}  // namespace tw2::vossel_service
