#pragma once
// One server-notification subscription of a repository through the engine
// client interface, and the process-wide registry of the subscriptions that
// still have to be taken down. The engine's events become EngineNotification
// values on an unbounded channel the caller reads.
//
// Locks: the registry's mutex, the channel's mutex and an attempt's error
// slot mutex are each held only for a lookup, a swap or a push, never
// together and never across a wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vossel_service/engine_notification.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel_service {



// An unbounded channel: senders never wait; the receiver sees the end once
// every sender is gone and the queue is drained.
class NotificationChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make();

  class Sender {
   public:
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Dropped silently once the receiver is gone.
    void send(EngineNotification value) const;
    bool receiver_alive() const;
    // Wakes `waiter` when the receiver goes away.
    void on_receiver_gone(std::function<void()> waiter) const;

   private:
    friend class NotificationChannel;
    struct State;
    explicit Sender(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    ~Receiver();
    // The next value, waiting at most `limit`; none on a timeout or the end.
    std::optional<EngineNotification> receive_for(std::chrono::milliseconds limit);
    // The next value when one is queued; never waits.
    std::optional<EngineNotification> try_receive();
    bool ended() const;
    // `waker` is called (on the sending thread; it must not block) after each
    // value sent and when the last sender goes. Replaces the previous one.
    void set_waker(std::function<void()> waker);

   private:
    friend class NotificationChannel;
    explicit Receiver(std::shared_ptr<Sender::State> state) : state_(std::move(state)) {}
    std::shared_ptr<Sender::State> state_;
  };
};

// The two engine calls; defaults: the client interface's.
struct NotificationCalls {
  std::function<::vossel::client::VosselCall(::vossel::client::VosselGlobals, ::vossel::client::VosselEventCallback)>
      subscribe;
  std::function<::vossel::client::VosselCall(::vossel::client::VosselGlobals)> unsubscribe;
};
NotificationCalls client_notification_calls();

// The notification of one engine event, when it is one (kinds 188, 185, 183,
// 184); others give none.
std::optional<EngineNotification> engine_notification_from_event(const ::vossel::client::VosselEvent& event);

struct SubscriptionRequest {
  std::string key;
  std::string repository;
  vcs::CancellationToken cancel;
  NotificationChannel::Sender events;
};

// One subscribe attempt (blocks the caller until it is registered or ended;
// the subscription itself lives on in a watcher thread). Takes the key's
// previous subscription down first (waiting at most 5 s).
void subscribe_project_notifications(SubscriptionRequest request, const NotificationCalls& calls);

// Subscriptions still registered (diagnostics and tests).
std::size_t pending_unsubscribe_count();
// Waits until the key has no registered subscription, at most `limit`.
bool wait_until_unsubscribed(const std::string& key, std::chrono::milliseconds limit);

}  // namespace tw2::vossel_service
