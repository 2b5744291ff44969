#pragma once
// The multi-producer, single-consumer channel for engine tasks, in two forms.
// A bounded channel holds at most `capacity` values: `send` waits while it is
// full, so a fast producer is held back by a slow consumer and memory stays
// bounded. An unbounded channel never makes a sender wait; it is for producers
// that must not suspend (callbacks, steps that hold a lock a consumer needs).
// Each value sent is delivered once; the values of one sender arrive in the
// order it sent them.
//
// Thread-safe. Lock: ChannelState::lock guards the queue, the sender count,
// the closed flag and the close watchers; it is never held while a
// notification wakes anyone or a watcher runs.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

namespace channel_detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;  // the unbounded form: the largest size_t
  std::mutex lock;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::vector<std::function<void()>> close_watchers;  // run once when the receiver goes
  WakeAllNotification readable;  // woken by every send and by the last sender leaving
  WakeAllNotification writable;  // woken by every take and by the receiver closing
};

}  // namespace channel_detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lk(state_->lock);
      ++state_->senders;
    }
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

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

  // Queues `value` without waiting. nullopt when sent; `value` back when the
  // channel is full, the receiver has closed or gone, or this sender is empty.
  std::optional<T> try_send(T value) const {
    if (!state_) return std::optional<T>(std::move(value));
    {
      std::lock_guard lk(state_->lock);
      if (state_->receiver_gone || state_->queue.size() >= state_->capacity) return std::optional<T>(std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_waiters();
    return std::nullopt;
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

  // The channel state, for a handle that must not keep the channel open
  // (upgrade() turns it back into a sender). Empty for an empty sender.
  std::shared_ptr<channel_detail::ChannelState<T>> share_state() const { return state_; }

  // A counted sender on `state`, but only while at least one other sender
  // exists: once the last one has gone the stream has ended and must stay so.
  static std::optional<ChannelSender> upgrade(const std::shared_ptr<channel_detail::ChannelState<T>>& state) {
    if (!state) return std::nullopt;
    {
      std::lock_guard lk(state->lock);
      if (state->senders == 0) return std::nullopt;
      ++state->senders;
    }
    return ChannelSender(AdoptCounted{}, state);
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
  struct AdoptCounted {};
  ChannelSender(AdoptCounted, std::shared_ptr<channel_detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::ChannelState<T>> state_;
};

// Used by one task at a time; it must outlive each receive await. Destroying
// it closes the channel, so every waiting and later send fails, and drops the
// values still queued (nobody can take them any more).
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<channel_detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close_and_discard();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close_and_discard(); }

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

  // Values queued and not yet taken.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lk(state_->lock);
    return state_->queue.size();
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
  WakeAllNotification::Registration register_readable() { return state_->readable.register_waiter(); }
  asio::awaitable<bool> wait_readable(WakeAllNotification::Registration& registration) {
    return state_->readable.wait(registration);
  }

  // Wakes this receiver's readable waiters (another condition it waits on
  // changed); safe to call from any thread, also after the channel is gone.
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<channel_detail::ChannelState<T>>(state_)] {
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

  std::shared_ptr<channel_detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` (at least 1) values.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// A channel whose sends never wait (try_send always succeeds while the
// receiver is there).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
  return make_bounded_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace vossel::storage
