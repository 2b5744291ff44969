#pragma once
// A bounded multi-producer, single-consumer channel for engine tasks. A send
// waits while the channel holds `capacity` values, so a fast producer is held
// back by a slow consumer and memory stays bounded. Each value sent is
// delivered once; the values of one sender arrive in the order it sent them.
//
// Thread-safe. Lock: BoundedChannelState::lock guards the queue, the sender
// count, the closed flag and the close watchers; it is never held while a
// notification wakes anyone or a watcher runs.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::util {

namespace bounded_detail {

template <class T>
struct BoundedChannelState {
  explicit BoundedChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex lock;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::vector<std::function<void()>> close_watchers;  // run once when the receiver goes
  storage::WakeAllNotification readable;  // woken by every send and by the last sender leaving
  storage::WakeAllNotification writable;  // woken by every take and by the receiver closing
};

}  // namespace bounded_detail

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<bounded_detail::BoundedChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lk(state_->lock);
      ++state_->senders;
    }
  }
  BoundedSender(const BoundedSender& other) : BoundedSender(other.state_) {}
  BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { reset(); }

  // Queues `value`, first waiting while the channel is full. nullopt when
  // sent; `value` back when the receiver has closed or gone (also while this
  // send waited), when this sender is empty, or when a cancellation signal on
  // the awaiting coroutine ended the wait.
  asio::awaitable<std::optional<T>> send(T value) const {
    if (!state_) co_return std::optional<T>(std::move(value));
    for (;;) {
      auto registration = state_->writable.register_waiter();
      {
        std::unique_lock lk(state_->lock);
        if (state_->receiver_gone) co_return std::optional<T>(std::move(value));
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(value));
          lk.unlock();
          state_->readable.notify_waiters();
          co_return std::nullopt;
        }
      }
      if (!co_await state_->writable.wait(registration)) co_return std::optional<T>(std::move(value));
    }
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->lock);
    return state_->receiver_gone;
  }

  // Runs `watcher` once when the receiver closes or goes; at once (on this
  // thread) when it already has, or when this sender is empty.
  void on_receiver_closed(std::function<void()> watcher) const {
    if (state_) {
      std::lock_guard lk(state_->lock);
      if (!state_->receiver_gone) {
        state_->close_watchers.push_back(std::move(watcher));
        return;
      }
    }
    watcher();
  }

  // Leaves the channel, making this sender empty; the last sender leaving
  // ends the receiver's stream. Idempotent.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lk(state_->lock);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_waiters();
    state_.reset();
  }

 private:
  std::shared_ptr<bounded_detail::BoundedChannelState<T>> state_;
};

// Used by one task at a time; it must outlive each receive await. Destroying
// it closes the channel, so every waiting and later send fails, and drops the
// values still queued (nobody can take them any more).
template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  explicit BoundedReceiver(std::shared_ptr<bounded_detail::BoundedChannelState<T>> state) : state_(std::move(state)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      close_and_discard();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { close_and_discard(); }

  // The oldest queued value, if any; never waits.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::optional<T> value;
    {
      std::lock_guard lk(state_->lock);
      value = pop_locked();
    }
    if (value) state_->writable.notify_waiters();
    return value;
  }

  // Up to `max` of the oldest queued values, appended to `into`; never
  // waits. Waiting senders are woken once for all the room made, not once
  // per value. Returns how many were taken.
  std::size_t try_receive_many(std::vector<T>& into, std::size_t max) {
    if (!state_) return 0;
    std::size_t taken = 0;
    {
      std::lock_guard lk(state_->lock);
      while (taken < max) {
        auto value = pop_locked();
        if (!value) break;
        into.push_back(std::move(*value));
        ++taken;
      }
    }
    if (taken > 0) state_->writable.notify_waiters();
    return taken;
  }

  // The next value; nullopt once every sender has gone and the queue is empty
  // (is_finished() is then true), or when a cancellation signal on the
  // awaiting coroutine ended the wait (is_finished() may then be false).
  asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      auto registration = state_->readable.register_waiter();
      {
        std::unique_lock lk(state_->lock);
        if (auto value = pop_locked()) {
          lk.unlock();
          state_->writable.notify_waiters();
          co_return value;
        }
        if (state_->senders == 0) co_return std::nullopt;
      }
      if (!co_await state_->readable.wait(registration)) co_return std::nullopt;
    }
  }

  // True when no sender is left and nothing is queued.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->lock);
    return state_->senders == 0 && state_->queue.empty();
  }

  // For a receiver that waits on more than this channel: register, test
  // (try_receive, is_finished, the other conditions), then wait. Both require
  // a non-empty receiver; wait_readable is false when cancelled.
  storage::WakeAllNotification::Registration register_readable() { return state_->readable.register_waiter(); }
  asio::awaitable<bool> wait_readable(storage::WakeAllNotification::Registration& registration) {
    return state_->readable.wait(registration);
  }

  // Wakes this receiver's readable waiters (another condition it waits on
  // changed); safe to call from any thread, also after the channel is gone.
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<bounded_detail::BoundedChannelState<T>>(state_)] {
      if (auto state = weak.lock()) state->readable.notify_waiters();
    };
  }

  // Refuses further sends, fails the waiting ones and runs the close
  // watchers; values already queued can still be taken. Idempotent.
  void close() {
    if (!state_) return;
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard lk(state_->lock);
      if (state_->receiver_gone) return;
      state_->receiver_gone = true;
      watchers.swap(state_->close_watchers);
    }
    state_->writable.notify_waiters();
    for (auto& watcher : watchers) watcher();
  }

  // close(), then drops the queued values and leaves the channel: this
  // receiver is empty afterwards (receive gives nullopt at once).
  void close_and_discard() {
    if (!state_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lk(state_->lock);
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<bounded_detail::BoundedChannelState<T>> state_;
};

// A channel that holds at most `capacity` (at least 1) values.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<bounded_detail::BoundedChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace vossel::util
