#pragma once
// An unbounded multi-producer, single-consumer channel for engine tasks.
// Sending never waits; it fails only when the receiver has gone, and then
// hands the value back. Each value sent is delivered once; the values of one
// sender arrive in the order it sent them.
//
// Thread-safe. Lock: ChannelState::lock guards the queue, the sender count
// and the closed flag; it is never held while the notification wakes anyone.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

namespace channel_detail {

template <class T>
struct ChannelState {
  std::mutex lock;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  WakeAllNotification readable;  // woken by every send and by the last sender leaving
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
  ~ChannelSender() { release(); }

  // Queues `value` and wakes the receiver. nullopt when sent; `value` back when
  // the receiver has gone (or this sender is empty).
  std::optional<T> send(T value) const {
    if (!state_) return std::optional<T>(std::move(value));
    {
      std::lock_guard lk(state_->lock);
      if (state_->receiver_gone) return std::optional<T>(std::move(value));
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

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lk(state_->lock);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_waiters();
    state_.reset();
  }

  std::shared_ptr<channel_detail::ChannelState<T>> state_;
};

// Used by one task at a time; it must outlive each receive await. Destroying
// it closes the channel for senders.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<channel_detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The oldest queued value, if any; never waits.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->lock);
    return pop_locked();
  }

  // The next value; nullopt once every sender has gone and the queue is empty,
  // or when a cancellation signal on the awaiting coroutine ended the wait.
  asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      auto registration = state_->readable.register_waiter();
      {
        std::lock_guard lk(state_->lock);
        if (auto value = pop_locked()) co_return value;
        if (state_->senders == 0) co_return std::nullopt;
      }
      if (!co_await state_->readable.wait(registration)) co_return std::nullopt;
    }
  }

  // Refuses further sends; values already queued can still be taken.
  void close() {
    if (!state_) return;
    std::lock_guard lk(state_->lock);
    state_->receiver_gone = true;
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

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<channel_detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vossel::storage
