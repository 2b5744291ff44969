#pragma once
// A one-shot result between the side that produces a value (a stream's
// response reader) and the coroutine that waits for it. The first value set
// wins; later ones are dropped, and so are values for a waiter that has
// gone. Thread-safe: `lock_` guards the value and the gone mark.

#include <asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::quic {

template <class T>
class ResultSlot {
 public:
  // True when this call delivered the value.
  bool set(T value) {
    {
      std::lock_guard lock(lock_);
      if (value_ || abandoned_) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_waiters();
    return true;
  }

  // The waiting side gave up: nothing set from now on is delivered.
  void abandon() {
    std::lock_guard lock(lock_);
    abandoned_ = true;
  }

  bool is_set() const {
    std::lock_guard lock(lock_);
    return value_.has_value();
  }

  // The value; nullopt when a cancellation ended the wait.
  asio::awaitable<std::optional<T>> wait() {
    for (;;) {
      auto registration = ready_.register_waiter();
      {
        std::lock_guard lock(lock_);
        if (value_) co_return std::move(*value_);
      }
      const bool woken = co_await ready_.wait(registration);
      if (!woken) co_return std::nullopt;
    }
  }

 private:
  mutable std::mutex lock_;
  std::optional<T> value_;
  bool abandoned_ = false;
  storage::WakeAllNotification ready_;
};

}  // namespace vossel::quic
