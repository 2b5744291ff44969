/*
 * Turns engine events into typed notifications, queues them for one receiver, and makes sure that
 * a subscription is taken down again. Subscribing first retires an earlier subscription with the
 * same key, then starts the engine call with a callback that feeds the channel. Each started
 * subscription gets a registry entry and a detached watcher thread, which waits for a reason to
 * end, unsubscribes, and removes the entry. Channel state and registry each have their own mutex,
 * and wakers and waiters are called with the channel mutex released.
 */
#include "tw2/vossel_service/engine_notifications.hpp"

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/notification.hpp"

namespace tw2::vossel_service {

namespace client = ::vossel::client;

// Shared by both ends and kept alive by either. The senders field counts Sender objects, not
// shared_ptr owners, so the receiver's own reference does not keep the channel open.
struct NotificationChannel::Sender::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EngineNotification> queue;             // guarded by mutex
  std::size_t senders = 0;                          // guarded by mutex
  bool receiver_alive = true;                       // guarded by mutex
  std::vector<std::function<void()>> gone_waiters;  // guarded by mutex
  std::shared_ptr<const std::function<void()>> waker;  // guarded by mutex

  void wake() {
    std::shared_ptr<const std::function<void()>> w;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock and called outside it, so the waker may use the channel itself
      // without deadlocking, and a replacement during the call does not destroy it.
      w = waker;
    }
    if (w && *w) (*w)();
  }
};

std::pair<NotificationChannel::Sender, NotificationChannel::Receiver> NotificationChannel::make() {
  auto state = std::make_shared<Sender::State>();
  return {Sender(state), Receiver(state)};
}

NotificationChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}
NotificationChannel::Sender::Sender(const Sender& other) : Sender(other.state_) {}
// Every drop notifies, but only the last one runs the waker: that lets a receiver driven by the
// waker learn that the channel has ended.
NotificationChannel::Sender::~Sender() {
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  state_->ready.notify_all();
  if (last) state_->wake();
}
void NotificationChannel::Sender::send(EngineNotification value) const {
  {
    std::lock_guard lock(state_->mutex);
    // With the receiver gone the value is dropped silently; the sender gets no error.
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(value));
  }
  state_->ready.notify_all();
  state_->wake();
}
bool NotificationChannel::Sender::receiver_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->receiver_alive;
}
void NotificationChannel::Sender::on_receiver_gone(std::function<void()> waiter) const {
  std::unique_lock lock(state_->mutex);
  // The check and the push happen under one lock, so a waiter is either run here at once or found
  // by the receiver's destructor. It may run on the calling thread, before this function returns.
  if (!state_->receiver_alive) {
    lock.unlock();
    waiter();
    return;
  }
  state_->gone_waiters.push_back(std::move(waiter));
}

NotificationChannel::Receiver::~Receiver() {
  // A moved-from receiver has no state and must not close the channel for its successor.
  if (!state_) return;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->waker.reset();
    // Taking the list out lets the waiters run unlocked, and each runs once.
    waiters.swap(state_->gone_waiters);
  }
  for (auto& w : waiters) w();
}
// Values still queued are delivered even after the last sender is gone. An empty result means
// either that the limit passed or that the channel has ended; ended() tells the two apart.
std::optional<EngineNotification> NotificationChannel::Receiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  EngineNotification value = std::move(state_->queue.front());
  state_->queue.pop_front();
  return value;
}
std::optional<EngineNotification> NotificationChannel::Receiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  EngineNotification value = std::move(state_->queue.front());
  state_->queue.pop_front();
  return value;
}
// Only stores the function. Values queued earlier do not trigger it, so drain with try_receive
// after setting it.
void NotificationChannel::Receiver::set_waker(std::function<void()> waker) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(waker));
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(shared);
}
bool NotificationChannel::Receiver::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.empty() && state_->senders == 0;
}

namespace {

// The warning text in subscribe_project_notifications spells out 5s, so change both together.
constexpr auto kTakeOverLimit = std::chrono::seconds(5);

// Cancelling token asks the watcher to unsubscribe, done becomes ready once it has finished, and
// generation tells successive entries under one key apart.
struct PendingUnsubscribe {
  vcs::CancellationToken token;
  std::shared_future<void> done;
  std::uint64_t generation = 0;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, PendingUnsubscribe> entries;  // guarded by mutex
  // Atomic because a number is drawn before the registry mutex is taken.
  std::atomic<std::uint64_t> next_generation{0};
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: detached watchers may outlive main
  return *instance;
}

void remove_own_entry(const std::string& key, std::uint64_t generation) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    // If watcher 1 finishes after generation 2 was stored under the same key, the numbers differ
    // and the newer entry stays.
    if (it != r.entries.end() && it->second.generation == generation) r.entries.erase(it);
  }
  // Notified even when nothing was erased here, because a take-over erases an entry without
  // notifying.
  r.changed.notify_all();
}

// Wakes one waiting thread from any of several sources.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays set, so a wake that comes before wait is not lost.
  bool woken = false;
  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return woken; });
  }
};

client::VosselGlobals repository_globals(const std::string& repository) {
  client::VosselGlobals globals{};
  globals.path = repository;
  return globals;
}

// Cancels the subscription token when the engine releases the callback.
// Not copyable: a copy's end would cancel the token while the engine still
// holds the callback.
struct SubscriptionTokenGuard {
  explicit SubscriptionTokenGuard(vcs::CancellationToken held) : token(std::move(held)) {}
  SubscriptionTokenGuard(const SubscriptionTokenGuard&) = delete;
  SubscriptionTokenGuard& operator=(const SubscriptionTokenGuard&) = delete;
  ~SubscriptionTokenGuard() { token.cancel(); }
  vcs::CancellationToken token;
};

}  // namespace

// Subscribing and unsubscribing start engine calls only through this pair, which is passed in by
// the caller.
NotificationCalls client_notification_calls() {
  NotificationCalls calls;
  calls.subscribe = [](client::VosselGlobals globals, client::VosselEventCallback callback) {
    return client::notification::subscribe(std::move(globals), {}, std::move(callback));
  };
  calls.unsubscribe = [](client::VosselGlobals globals) {
    return client::notification::unsubscribe(std::move(globals), {}, std::nullopt);
  };
  return calls;
}

// Gives nullopt for an unhandled kind and for a payload that is not of the expected type; the
// subscription callback then sends nothing.
std::optional<EngineNotification> engine_notification_from_event(const client::VosselEvent& event) {
  using namespace engine_notifications;
  switch (event.kind) {
    case client::notification::kLoopStartedEventKind:
      return SubscriptionStart{};
    case client::notification::kBranchPushedEventKind:
      if (const auto* p = event.payload_as<client::notification::VosselBranchPushedEvent>())
        return BranchPushed{p->user_id, vossel::hex_of_bytes(p->branch), vossel::hex_of_bytes(p->revision),
                            p->revision_number};
      return std::nullopt;
    case client::notification::kBranchCreatedEventKind:
      if (const auto* p = event.payload_as<client::notification::VosselBranchEvent>())
        return BranchCreated{vossel::hex_of_bytes(p->branch)};
      return std::nullopt;
    case client::notification::kBranchDeletedEventKind:
      if (const auto* p = event.payload_as<client::notification::VosselBranchEvent>())
        return BranchDeleted{vossel::hex_of_bytes(p->branch)};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Blocks the calling thread: up to five seconds for an earlier subscription, then until the
// subscribe call ends or the request is cancelled.
void subscribe_project_notifications(SubscriptionRequest request, const NotificationCalls& calls) {
  Registry& r = registry();
  std::optional<PendingUnsubscribe> previous;
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.entries.find(request.key); it != r.entries.end()) {
      // The entry is copied out so that the wait below runs unlocked. The old watcher needs this
      // mutex to remove its entry before it fulfils the promise, so waiting under the lock would
      // always run into the limit.
      previous = it->second;
      r.entries.erase(it);
    }
  }
  if (previous) {
    previous->token.cancel();
    if (previous->done.wait_for(kTakeOverLimit) != std::future_status::ready)
      logging::log(logging::Level::Warn, "app",
                   "vossel-notify: the previous subscription was not unsubscribed within 5s", {{"key", request.key}});
  }
  // Checked after the take-over, so even a cancelled request retires the earlier subscription.
  if (request.cancel.is_cancelled()) return;

  // Shared with the callback, which the engine may still hold after this function returns.
  auto error_slot = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
  vcs::CancellationToken subscription_token;
  {
    auto guard = std::make_shared<SubscriptionTokenGuard>(subscription_token);
    // The captured sender keeps the channel open for as long as the engine keeps the callback. The
    // guard is shared by all copies of the callback, so the token is cancelled only when the last
    // is gone.
    client::VosselEventCallback callback = [error_slot, sender = request.events, guard](const client::VosselEvent& e) {
      // These two kinds are not forwarded. Their latest non-empty text is kept as the detail for
      // the warning on a failed subscribe.
      if (e.kind == 1 || e.kind == 2) {
        if (auto text = vossel::engine_event_text(e); text && !text->empty()) {
          std::lock_guard lock(error_slot->first);
          error_slot->second = std::string(*text);
        }
        return;
      }
      if (auto n = engine_notification_from_event(e)) sender.send(std::move(*n));
    };
    client::VosselCall call = calls.subscribe(repository_globals(request.repository), std::move(callback));
    // The race of the call against the caller's cancellation.
    while (!call.wait_for(std::chrono::milliseconds(20))) {
      if (!request.cancel.is_cancelled()) continue;
      break;
    }
    // Asked once more because the call may have ended just as the cancellation was noticed. In
    // that case its real status is used.
    const bool cancelled_first = !call.wait_for(std::chrono::milliseconds(0));
    // An abandoned call is asked to stop; it may still finish and install a
    // subscription, which the immediate unsubscriber takes down once the call
    // has ended (an unsubscribe before that would find nothing and leave the
    // late subscription holding this attempt's callback).
    if (cancelled_first) call.cancel();
    std::int32_t status = 0;
    if (!cancelled_first) {
      status = call.wait();
      // A failed subscribe leaves no entry and starts no watcher.
      if (status != 0) {
        std::string text;
        {
          std::lock_guard lock(error_slot->first);
          text = error_slot->second.value_or("no error detail");
        }
        logging::log(logging::Level::Warn, "app", "vossel-notify: native subscribe returned non-zero status",
                     {{"repo", request.repository}, {"status", std::int64_t{status}}, {"error", text}});
        return;
      }
    }
    // fetch_add returns the former value, so the first generation is 1.
    const std::uint64_t generation = r.next_generation.fetch_add(1) + 1;
    vcs::CancellationToken entry_token = request.cancel.child_token();
    auto promise = std::make_shared<std::promise<void>>();
    PendingUnsubscribe entry{entry_token, promise->get_future().share(), generation};
    // Held from before the thread starts until the entry is stored. Otherwise a quick watcher
    // could try to remove its entry before it exists, and the entry would then stay behind for
    // good.
    std::lock_guard lock(r.mutex);
    // Everything is captured by value, since the thread outlives this function. Its sender copy
    // also means that the receiver's ended() stays false until the take-down is over.
    std::thread([key = request.key, repository = request.repository, entry_token, generation, promise, cancelled_first,
                 subscription_token, sender = request.events, unsubscribe = calls.unsubscribe, call] {
      if (cancelled_first) {
        call.wait();
      } else {
        // Shared, because a waiter left in the channel can fire after this thread has finished.
        // The wait ends when the entry token is cancelled, when the engine releases the callback
        // or when the receiver goes away.
        auto wakeup = std::make_shared<Wakeup>();
        auto a = entry_token.on_cancel([wakeup] { wakeup->wake(); });
        auto b = subscription_token.on_cancel([wakeup] { wakeup->wake(); });
        sender.on_receiver_gone([wakeup] { wakeup->wake(); });
        wakeup->wait();
      }
      // A failed take-down is dropped as its status would be; a throw must not
      // end the process from this detached thread, nor keep the entry.
      try {
        unsubscribe(repository_globals(repository)).wait();
      } catch (...) {
      }
      // The entry goes before the promise is fulfilled, so whoever waited on done no longer finds
      // this generation in the registry.
      remove_own_entry(key, generation);
      promise->set_value();
    }).detach();
    r.entries.insert_or_assign(request.key, std::move(entry));
  }
}

// Counts live subscriptions too: an entry exists from a successful subscribe on, not just while an
// unsubscribe is running.
std::size_t pending_unsubscribe_count() {
  std::lock_guard lock(registry().mutex);
  return registry().entries.size();
}

// Only waits and cancels nothing. An unknown key gives true at once; false means the entry was
// still there when the limit passed.
bool wait_until_unsubscribed(const std::string& key, std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, limit, [&] { return !r.entries.contains(key); });
}

}  // namespace tw2::vossel_service
