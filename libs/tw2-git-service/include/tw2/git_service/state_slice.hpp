#pragma once
// One slice of a repository's state: an optional value behind a read-write
// lock, and a version that every change bumps so that waiters wake.
//
// Lock order: `mutex_` (the value) before `version_mutex_` (the version and
// its condition). Readers copy the value out; no lock is held beyond a call.
// Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace tw2::git_service {

template <class T>
class StateSlice {
 public:
  // A copy of the value; absent when nothing was stored (not loaded).
  std::optional<T> read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Calls `fn` with the stored value under the read lock, without copying it;
  // false (and no call) when nothing is stored. `fn` must not use this slice.
  template <class F>
  bool with_value(F&& fn) const {
    std::shared_lock lock(mutex_);
    if (!value_) return false;
    fn(*value_);
    return true;
  }

  // As `with_value`, but false at once (no call) while a writer holds the lock.
  template <class F>
  bool try_with_value(F&& fn) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !value_) return false;
    fn(*value_);
    return true;
  }

  bool is_loaded() const {
    std::shared_lock lock(mutex_);
    return value_.has_value();
  }

  // Stores `value` unless the slice holds an equal one. True when stored;
  // only a store bumps the version, so unchanged slices wake nobody.
  bool update_if_changed(T value) {
    std::unique_lock lock(mutex_);
    if (value_ && *value_ == value) return false;
    value_ = std::move(value);
    bump();
    return true;
  }

  // Loads that overlap may finish in any order; each takes a ticket when it
  // starts (later loads get larger ones) and stores through
  // `update_from_load`, so the slice never goes back to an older result.
  std::uint64_t begin_load() { return next_ticket_.fetch_add(1, std::memory_order_relaxed) + 1; }

  enum class LoadStore : std::uint8_t {
    Stored,     // the value replaced the stored one (the version was bumped)
    Unchanged,  // an equal value was stored already
    Stale,      // a load that started later has stored: the value is dropped
  };
  LoadStore update_from_load(std::uint64_t ticket, T value) {
    std::unique_lock lock(mutex_);
    if (ticket < stored_ticket_) return LoadStore::Stale;
    stored_ticket_ = ticket;
    if (value_ && *value_ == value) return LoadStore::Unchanged;
    value_ = std::move(value);
    bump();
    return LoadStore::Stored;
  }

  // Calls `fn` on the stored value under the write lock and bumps the version;
  // false (and no call) when nothing is stored. `fn` must not use this slice.
  template <class F>
  bool modify_if_loaded(F&& fn) {
    std::unique_lock lock(mutex_);
    if (!value_) return false;
    fn(*value_);
    bump();
    return true;
  }

  // Calls `fn` on the stored value under the write lock; bumps the version
  // only when `fn` returns true. False when nothing is stored or `fn` changed
  // nothing. `fn` must not use this slice.
  template <class F>
  bool modify_if(F&& fn) {
    std::unique_lock lock(mutex_);
    if (!value_ || !fn(*value_)) return false;
    bump();
    return true;
  }

  // Empties the slice and bumps the version, changed or not.
  void clear() {
    std::unique_lock lock(mutex_);
    value_.reset();
    bump();
  }

  std::uint64_t version() const {
    std::lock_guard lock(version_mutex_);
    return version_;
  }

  // True as soon as the slice holds a value; false when `timeout` passes first.
  // A timeout too long for the clock waits without a deadline.
  bool wait_until_loaded(std::chrono::nanoseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Past the clock's range now + timeout would wrap into the past.
    const auto deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    for (;;) {
      // The version is read before the value, so a store in between is seen
      // as a bump and never missed.
      const std::uint64_t seen = version();
      if (is_loaded()) return true;
      std::unique_lock version_lock(version_mutex_);
      if (!changed_.wait_until(version_lock, deadline, [&] { return version_ != seen; })) {
        version_lock.unlock();
        return is_loaded();
      }
    }
  }

 private:
  // Called with `mutex_` held, so a woken waiter that reads sees the new value.
  void bump() {
    {
      std::lock_guard version_lock(version_mutex_);
      ++version_;
    }
    changed_.notify_all();
  }

  mutable std::shared_mutex mutex_;
  std::optional<T> value_;
  std::uint64_t stored_ticket_ = 0;  // guarded by mutex_: the ticket of the stored load result
  std::atomic<std::uint64_t> next_ticket_{0};
  mutable std::mutex version_mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
};

}  // namespace tw2::git_service
