#pragma once
// The network watch of one project's notification task: a watched value that
// says whether the machine is offline and how often it went offline, the
// poller that keeps it current, the loss watcher that marks the project
// offline, and two waits over the value.
//
// Everything here runs on the notification task's one strand (poller, loss
// watcher and loop never run at the same time); the value itself may also be
// read from other threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

struct NetworkState {
  std::uint64_t losses = 0;  // online-to-offline changes seen; only grows
  bool offline = false;
  bool operator==(const NetworkState&) const = default;
};

// The watched value: one writer (the poller), many receivers.
class NetworkWatch {
 public:
  explicit NetworkWatch(bool initially_offline) { state_.offline = initially_offline; }

  NetworkState current() const;
  std::uint64_t version() const;
  // Stores the poller's answer; when it differs, counts a loss (if offline),
  // publishes a new version and wakes every waiter. Strand only.
  void publish(bool offline);
  // Completes once the version is past `seen_version`, or the watch closed.
  // Strand only.
  asio::awaitable<void> wait_past(std::uint64_t seen_version);

  // Ends the watch: every wait, the poller and the loss watcher return.
  // Strand only.
  void close();
  bool closed() const;

  // Keeps `timer` cancelled at each publish and at close while it lives.
  // Strand only.
  class Listing {
   public:
    Listing(NetworkWatch& watch, asio::steady_timer& timer);
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing();

   private:
    NetworkWatch& watch_;
    asio::steady_timer* timer_;
  };

 private:
  mutable std::mutex mutex_;
  NetworkState state_;        // guarded by mutex_
  std::uint64_t version_ = 0;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
  std::vector<asio::steady_timer*> waiters_;  // strand only
};

// A receiver: the watch and the version it has seen.
struct NetworkReceiver {
  std::shared_ptr<NetworkWatch> watch;
  std::uint64_t seen_version = 0;
};

NetworkState borrow_network_state(NetworkReceiver& receiver);
// Completes when the value says offline (at once when it does already), or
// the watch closed.
asio::awaitable<void> wait_network_lost(NetworkReceiver& receiver);
// Completes when the value says online and either `seen` was offline or a
// loss happened since `seen` (at once when that holds already), or the watch
// closed.
asio::awaitable<void> watch_network_state(NetworkReceiver& receiver, NetworkState seen);

using OfflineProbe = std::function<bool()>;

// A watch whose first value is the machine's state now (the back end's
// once-a-second offline check).
std::shared_ptr<NetworkWatch> new_network_watch();

// Until the watch closes: sleep `interval`, ask `probe`, publish the answer.
// `probe` defaults to the back end's offline check.
asio::awaitable<void> run_network_poller(std::shared_ptr<NetworkWatch> watch, OfflineProbe probe,
                                         std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

// Until the watch closes: wait for a loss, log "vossel-notify: the machine lost its network"
// (target "app", field `repo`), mark the service offline, wait for the return.
asio::awaitable<void> run_network_loss_watcher(NetworkReceiver receiver, std::shared_ptr<VosselService> service,
                                               std::string repo);

}  // namespace tw2::vossel_service
