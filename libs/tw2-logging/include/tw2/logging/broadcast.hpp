#pragma once
// A multi-subscriber broadcast channel that buffers the last `capacity`
// values sent to it. Sending never waits for receivers: a receiver that falls
// more than `capacity` values behind loses the oldest ones it has not read,
// is told how many (RecvError::Kind::Lagged), then goes on with what is
// still buffered.
//
// Locking: one mutex per channel (BroadcastShared::mutex) guards the ring,
// the send position and the receiver count. Callers that hold a lock of
// their own while sending take it before this one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw2::logging {

struct RecvError {
  enum class Kind {
    Empty,    // try_recv: nothing new yet
    Timeout,  // recv: nothing arrived in time
    Lagged,   // `missed` values were overwritten before this receiver read them
    Closed,   // the sender is gone and everything buffered was read
  };
  Kind kind;
  std::uint64_t missed = 0;

  // "no record available", "timed out waiting for a record",
  // "lagged by {missed}", "channel closed".
  std::string message() const;
};

namespace detail {

template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable arrived;     // signalled on send and on close
  std::vector<std::optional<T>> slots;  // position p lives in slots[p % size]; guarded by mutex
  std::uint64_t tail = 0;              // position of the next send; guarded by mutex
  std::size_t receivers = 0;           // guarded by mutex
  bool closed = false;                 // guarded by mutex
};

}  // namespace detail

// Reads values sent after it was created. Owned by one thread at a time.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value without waiting; Empty when none is buffered yet.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (next_ == shared_->tail) {
      return std::unexpected(RecvError{shared_->closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    }
    return take_locked();
  }

  // The next value, waiting up to `timeout` for one to arrive.
  std::expected<T, RecvError> recv(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    const bool ready =
        shared_->arrived.wait_for(lock, timeout, [&] { return next_ != shared_->tail || shared_->closed; });
    if (!ready) return std::unexpected(RecvError{RecvError::Kind::Timeout});
    if (next_ == shared_->tail) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return take_locked();
  }

 private:
  template <class>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  // Requires the lock and next_ != tail.
  std::expected<T, RecvError> take_locked() {
    const std::uint64_t cap = shared_->slots.size();
    const std::uint64_t oldest = shared_->tail > cap ? shared_->tail - cap : 0;
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    T value = *shared_->slots[next_ % cap];
    ++next_;
    return value;
  }

  void release() {
    if (!shared_) return;
    // Keep the share until the lock is let go: this may be the last one.
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    --shared->receivers;
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_;  // position of the next value this receiver reads
};

// The sending side; thread-safe. Destroying it closes the channel: receivers
// read what is buffered, then get Closed.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->arrived.notify_all();
  }

  // Buffers `value` for every receiver. False (nothing kept) when there is none.
  bool send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receivers == 0) return false;
      shared_->slots[shared_->tail % shared_->slots.size()] = std::move(value);
      ++shared_->tail;
    }
    shared_->arrived.notify_all();
    return true;
  }

  // A receiver of every value sent after this call.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return BroadcastReceiver<T>(shared_, shared_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

}  // namespace tw2::logging
