#pragma once
// A wake-all notification for engine coroutines. A waiter registers first and
// only then tests the condition it waits for; a wake-all call reaches every
// registration made before it, so a wake that happens between the test and the
// sleep is never missed.
//
//   auto registration = notification.register_waiter();
//   if (condition_holds()) return;
//   if (!co_await notification.wait(registration)) return;  // cancelled
//
// Thread-safe. Lock: `lock_` guards the waiter list and every waiter's state;
// no other lock is taken while it is held, and wait completions are posted to
// their coroutine's executor outside it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace vossel::storage {

class WakeAllNotification {
  struct Waiter;

 public:
  // One registration of one waiter. Withdrawn when destroyed; the notification
  // must outlive it. Used by one coroutine at a time.
  class Registration {
   public:
    Registration() = default;
    ~Registration() { withdraw(); }
    Registration(Registration&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), waiter_(std::move(other.waiter_)) {}
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // True once a wake-all call made after the registration has happened.
    bool woken() const;
    // Leaves the waiter list; a later wake-all no longer reaches it. Idempotent.
    void withdraw();

   private:
    friend class WakeAllNotification;
    Registration(WakeAllNotification* owner, std::shared_ptr<Waiter> waiter)
        : owner_(owner), waiter_(std::move(waiter)) {}
    WakeAllNotification* owner_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
  };

  WakeAllNotification() = default;
  // Sleeping waits that are still stored are released unresumed.
  ~WakeAllNotification();
  WakeAllNotification(const WakeAllNotification&) = delete;
  WakeAllNotification& operator=(const WakeAllNotification&) = delete;

  // Places a new waiter in the list at once; takes the snapshot of wake_count().
  Registration register_waiter();

  // Wakes every registration made before this call; later ones are not affected.
  void notify_waiters();

  // Number of wake-all calls so far.
  std::uint64_t wake_count() const;

  // Sleeps until `registration` is woken and returns true (at once when it was
  // woken already). Returns false when a cancellation signal on the awaiting
  // coroutine ended the sleep first; the registration then stays listed.
  // `registration` must come from this notification and not be withdrawn.
  asio::awaitable<bool> wait(Registration& registration);

 private:
  struct Waiter {
    bool listed = false;  // in `waiters_`
    bool woken = false;
    std::uint64_t snapshot = 0;  // wake_count_ when registered
    std::list<std::shared_ptr<Waiter>>::iterator position;
    // Set while a wait sleeps; called once with true (woken) or false (cancelled).
    std::move_only_function<void(bool)> completion;
  };
  struct WaitInitiation;

  void withdraw(Waiter& waiter);

  mutable std::mutex lock_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::uint64_t wake_count_ = 0;
};

}  // namespace vossel::storage
