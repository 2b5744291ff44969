/*
 * Wakes all registered waiters at once. A caller registers, tests its own condition, then waits on
 * the registration; a wake that falls between the test and the wait is remembered in the waiter,
 * so it is not lost. The lock guards the list and the waiters' state, and whoever takes a
 * completion out under it, be it a wake, a cancellation or the destructor, is the only one to deal
 * with it. Completions are run or dropped after the lock is released.
 */
#include "vossel/storage/wake_all_notification.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vossel::storage {

WakeAllNotification::Registration& WakeAllNotification::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    withdraw();
    owner_ = std::exchange(other.owner_, nullptr);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

bool WakeAllNotification::Registration::woken() const {
  if (owner_ == nullptr || !waiter_) return false;
  std::lock_guard lk(owner_->lock_);
  return waiter_->woken;
}

void WakeAllNotification::Registration::withdraw() {
  // Goes through owner_ as a plain pointer, so the notification must still exist here; a second
  // call finds it null and does nothing.
  if (owner_ != nullptr && waiter_) owner_->withdraw(*waiter_);
  owner_ = nullptr;
  waiter_.reset();
}

WakeAllNotification::~WakeAllNotification() {
  // Releasing a stored completion may end the coroutine that owns a
  // registration, whose withdrawal takes the lock again: release them outside.
  std::vector<std::move_only_function<void(bool)>> dropped;
  {
    std::lock_guard lk(lock_);
    for (auto& waiter : waiters_) {
      // Clearing listed makes a later withdraw return early instead of erasing through a position
      // that clear() has made invalid.
      waiter->listed = false;
      if (waiter->completion) dropped.push_back(std::exchange(waiter->completion, nullptr));
    }
    waiters_.clear();
  }
  dropped.clear();
}

WakeAllNotification::Registration WakeAllNotification::register_waiter() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lk(lock_);
  waiter->snapshot = wake_count_;
  waiter->listed = true;
  // The position lets withdraw erase the entry without a search; it may be used only while listed
  // is true.
  waiter->position = waiters_.insert(waiters_.end(), waiter);
  return Registration(this, std::move(waiter));
}

void WakeAllNotification::notify_waiters() {
  std::vector<std::move_only_function<void(bool)>> wake;
  {
    std::lock_guard lk(lock_);
    ++wake_count_;
    // Every listed waiter registered before this call; woken ones leave the list.
    for (auto& waiter : waiters_) {
      waiter->woken = true;
      waiter->listed = false;
      if (waiter->completion) wake.push_back(std::exchange(waiter->completion, nullptr));
    }
    waiters_.clear();
  }
  for (auto& completion : wake) completion(true);
}

std::uint64_t WakeAllNotification::wake_count() const {
  std::lock_guard lk(lock_);
  return wake_count_;
}

void WakeAllNotification::withdraw(Waiter& waiter) {
  std::lock_guard lk(lock_);
  if (!waiter.listed) return;
  waiter.listed = false;
  waiters_.erase(waiter.position);
}

struct WakeAllNotification::WaitInitiation {
  WakeAllNotification* notification;
  std::shared_ptr<Waiter> waiter;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The work guard counts as outstanding work on the handler's executor, so an io_context does
    // not run dry and return while the waiter sleeps.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Posted, never run inline: the waker may be any thread, holding no lock.
    std::move_only_function<void(bool)> completion =
        [h = H(std::forward<Handler>(handler)), work = std::move(work)](bool woken) mutable {
          auto executor = work.get_executor();
          asio::post(executor, [h = std::move(h), woken]() mutable {
            if (auto s = asio::get_associated_cancellation_slot(h); s.is_connected()) s.clear();
            std::move(h)(woken ? std::error_code() : std::error_code(asio::error::operation_aborted));
          });
          work.reset();
        };
    // The slot is armed before the completion is stored: once stored, a waker
    // on another thread may complete (and clear the slot) at any moment.
    if (slot.is_connected()) {
      // The slot holds the waiter weakly, so an armed slot does not keep it alive; a waiter
      // already gone has nothing to cancel.
      slot.assign([notification = notification, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        std::move_only_function<void(bool)> taken;
        {
          std::lock_guard lk(notification->lock_);
          // Empty when a wake took the completion first; the wait then ends with true, not false.
          taken = std::exchange(w->completion, nullptr);
        }
        if (taken) taken(false);
      });
    }
    std::unique_lock lk(notification->lock_);
    // The wake came after registering but before this point, so the wait completes at once.
    if (waiter->woken) {
      lk.unlock();
      completion(true);
      return;
    }
    if (!waiter->listed) {
      std::fputs("waited on a withdrawn notification registration\n", stderr);
      std::abort();
    }
    waiter->completion = std::move(completion);
  }
};

// True means woken, false cancelled. The woken mark is not reset, so a registration that was woken
// makes each later wait return at once; a loop needs a new registration per pass.
asio::awaitable<bool> WakeAllNotification::wait(Registration& registration) {
  if (registration.owner_ != this || !registration.waiter_) {
    std::fputs("waited on a registration of another notification\n", stderr);
    std::abort();
  }
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Named, not a temporary inside co_await (g++ 12 destroys such temporaries twice).
  WaitInitiation initiation{this, registration.waiter_};
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiation, token);
  co_return !ec;
}

}  // namespace vossel::storage
