/*
 * Holds the machine's network state for the coroutines that wait on it. The poller probes at an
 * interval and publishes; a real change raises the version and cancels the listed timers, and the
 * tasks woken that way read the state again. A receiver remembers the version it last borrowed, so
 * a change between two waits is not slept through. Closing the watch ends the waits and loops
 * here. State, version and closed flag sit under the mutex; the waiter list does not.
 */
#include "tw2/vossel_service/network_watch.hpp"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/offline.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {

NetworkState NetworkWatch::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t NetworkWatch::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void NetworkWatch::publish(bool offline) {
  {
    std::lock_guard lock(mutex_);
    if (state_.offline == offline) return;
    // Counts the changes from online to offline. A drop and return between two looks shows
    // `offline` false both times, and only the higher count tells that the network was gone.
    if (offline) ++state_.losses;
    state_.offline = offline;
    ++version_;
  }
  // Walked without the mutex, so publish, close and the making or ending of a Listing must stay on
  // one strand; an entry added or erased meanwhile would invalidate this loop.
  for (asio::steady_timer* t : waiters_) t->cancel();
}

void NetworkWatch::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  for (asio::steady_timer* t : waiters_) t->cancel();
}

bool NetworkWatch::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Listed while the wait is alive, also when the wait's coroutine is
// destroyed half-way.
NetworkWatch::Listing::Listing(NetworkWatch& watch, asio::steady_timer& timer) : watch_(watch), timer_(&timer) {
  watch_.waiters_.push_back(timer_);
}

NetworkWatch::Listing::~Listing() {
  watch_.waiters_.erase(std::find(watch_.waiters_.begin(), watch_.waiters_.end(), timer_));
}

asio::awaitable<void> NetworkWatch::wait_past(std::uint64_t seen_version) {
  // The timer never runs out by itself: a cancel from publish or close is the wake-up. The loop
  // then checks version and closed flag again, so an early wake does no harm.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Listing listing(*this, timer);
  while (version() <= seen_version && !closed()) {
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer.expires_at(asio::steady_timer::time_point::max());
  }
}

NetworkState borrow_network_state(NetworkReceiver& receiver) {
  // Version first: a publish in between is then seen as new by the next wait.
  receiver.seen_version = receiver.watch->version();
  return receiver.watch->current();
}

asio::awaitable<void> wait_network_lost(NetworkReceiver& receiver) {
  while (!receiver.watch->closed()) {
    const NetworkState now = borrow_network_state(receiver);
    if (now.offline) co_return;
    co_await receiver.watch->wait_past(receiver.seen_version);
  }
}

asio::awaitable<void> watch_network_state(NetworkReceiver& receiver, NetworkState seen) {
  while (!receiver.watch->closed()) {
    const NetworkState now = borrow_network_state(receiver);
    // Waits for a return, not just for being online: with `seen` online at 1 loss, it stays until
    // the state is online with 2 or more.
    if (!now.offline && (seen.offline || now.losses > seen.losses)) co_return;
    co_await receiver.watch->wait_past(receiver.seen_version);
  }
}

std::shared_ptr<NetworkWatch> new_network_watch() {
  return std::make_shared<NetworkWatch>(vossel::is_machine_offline());
}

asio::awaitable<void> run_network_poller(std::shared_ptr<NetworkWatch> watch, OfflineProbe probe,
                                         std::chrono::steady_clock::duration interval) {
  if (!probe) probe = [] { return vossel::is_machine_offline(); };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Listed so that close() cuts the sleep short instead of leaving the poller, and what it holds,
  // alive for the rest of the interval.
  NetworkWatch::Listing listing(*watch, timer);
  while (!watch->closed()) {
    timer.expires_after(interval);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (watch->closed()) break;
    if (ec) continue;  // a publish of our own woke the wait early
    const bool offline = probe();
    watch->publish(offline);
  }
}

asio::awaitable<void> run_network_loss_watcher(NetworkReceiver receiver, std::shared_ptr<VosselService> service,
                                               std::string repo) {
  while (!receiver.watch->closed()) {
    co_await wait_network_lost(receiver);
    if (receiver.watch->closed()) break;
    logging::log(logging::Level::Info, "app", "vossel-notify: the machine lost its network", {{"repo", repo}});
    service->set_connection_state(ConnectionState::Offline);
    // Borrowed right after the loss, with no suspension in between, so `seen` is the offline state
    // and one outage is reported once.
    const NetworkState seen = borrow_network_state(receiver);
    co_await watch_network_state(receiver, seen);
  }
}

}  // namespace tw2::vossel_service
