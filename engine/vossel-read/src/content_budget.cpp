/*
 * Limits how much content is held at once by lending out permits that stand for blocks of bytes. A
 * request takes its permits at once when nobody is queued and enough are free; otherwise it draws
 * a ticket and waits its turn, so small requests do not overtake a large one. The permits travel
 * in a movable ContentReservation, which gives them back on release. Each return wakes the
 * waiters, and the front ticket takes its share once enough is free.
 */
#include "vossel/read/content_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::read {

ContentReservation::ContentReservation(ContentReservation&& other) noexcept
    : budget_(std::move(other.budget_)), permits_(std::exchange(other.permits_, 0)) {}

ContentReservation& ContentReservation::operator=(ContentReservation&& other) noexcept {
  if (this != &other) {
    // What this object already holds must go back before it is overwritten, or those permits would
    // be lost to the budget.
    release();
    budget_ = std::move(other.budget_);
    permits_ = std::exchange(other.permits_, 0);
  }
  return *this;
}

ContentReservation ContentReservation::split(std::size_t count) {
  // Handing out more than is held would mint permits the budget never had.
  if (count > permits_) std::abort();
  permits_ -= count;
  return ContentReservation(budget_, count);
}

void ContentReservation::release() {
  if (budget_ && permits_ > 0) budget_->give_back(permits_);
  // Clearing the count and the handle makes a second release do nothing.
  permits_ = 0;
  budget_.reset();
}

// Withdraws a queued ticket whose waiter leaves without a grant (cancelled or
// its coroutine destroyed), so the queue never stalls behind it.
struct ContentByteBudget::TicketGuard {
  ContentByteBudget* budget;
  std::uint64_t ticket;
  bool active = true;
  ~TicketGuard() {
    if (active) budget->forget_ticket(ticket);
  }
};

ContentByteBudget::ContentByteBudget(std::size_t total)
    : total_(std::max<std::size_t>(total, kMinPermits)), free_(total_) {}

std::shared_ptr<ContentByteBudget> ContentByteBudget::create(std::size_t total) {
  return std::make_shared<ContentByteBudget>(total);
}

std::size_t ContentByteBudget::available() const {
  std::lock_guard lk(lock_);
  return free_;
}

std::size_t ContentByteBudget::waiting() const {
  std::lock_guard lk(lock_);
  return queue_.size();
}

std::size_t content_permits_for_bytes(std::uint64_t n) {
  // Rounds up without adding to `n`, which could overflow near the top of its range: one byte over
  // two blocks gives three permits before the clamp.
  const std::uint64_t kib = n / ContentByteBudget::kPermitBytes + (n % ContentByteBudget::kPermitBytes != 0 ? 1 : 0);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kib, ContentByteBudget::kMinPermits, ContentByteBudget::kTotalPermits));
}

std::size_t ContentByteBudget::permits_for_bytes(std::uint64_t bytes) const {
  // A request larger than the whole budget is cut down to it; otherwise it would wait forever at
  // the head of the queue.
  return std::min(content_permits_for_bytes(bytes), total_);
}

std::optional<ContentReservation> ContentByteBudget::try_acquire(std::uint64_t bytes) {
  const std::size_t permits = permits_for_bytes(bytes);
  {
    std::lock_guard lk(lock_);
    // Free permits are refused while others wait, so a newcomer cannot pass the queue.
    if (!queue_.empty() || free_ < permits) return std::nullopt;
    free_ -= permits;
  }
  return ContentReservation(shared_from_this(), permits);
}

asio::awaitable<std::optional<ContentReservation>> ContentByteBudget::acquire(std::uint64_t bytes) {
  // Keeps the budget alive across the waits, as the guard below holds only a plain pointer to it.
  auto self = shared_from_this();
  const std::size_t permits = permits_for_bytes(bytes);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lk(lock_);
    if (queue_.empty() && free_ >= permits) {
      free_ -= permits;
      co_return ContentReservation(self, permits);
    }
    ticket = next_ticket_++;
    queue_.push_back(ticket);
  }
  TicketGuard guard{this, ticket};
  for (;;) {
    // Register before testing, so a release between the test and the sleep
    // still wakes this waiter.
    auto registration = changed_.register_waiter();
    bool granted = false;
    {
      std::lock_guard lk(lock_);
      if (queue_.front() == ticket && free_ >= permits) {
        queue_.pop_front();
        // The ticket has just left the queue, so the guard has nothing to withdraw.
        guard.active = false;
        free_ -= permits;
        granted = true;
      }
    }
    if (granted) {
      // What is left may serve the next in line.
      changed_.notify_waiters();
      co_return ContentReservation(self, permits);
    }
    if (!co_await changed_.wait(registration)) co_return std::nullopt;
  }
}

void ContentByteBudget::give_back(std::size_t permits) {
  {
    std::lock_guard lk(lock_);
    free_ += permits;
  }
  changed_.notify_waiters();
}

void ContentByteBudget::forget_ticket(std::uint64_t ticket) {
  {
    std::lock_guard lk(lock_);
    std::erase(queue_, ticket);
  }
  // The withdrawn ticket may have stood at the front and held back a smaller request that fits
  // now.
  changed_.notify_waiters();
}

const std::shared_ptr<ContentByteBudget>& content_byte_budget() {
  static const std::shared_ptr<ContentByteBudget> budget = ContentByteBudget::create(ContentByteBudget::kTotalPermits);
  return budget;
}

asio::awaitable<std::optional<ContentReservation>> acquire_content_bytes(std::uint64_t n) {
  auto budget = content_byte_budget();
  auto reservation = co_await budget->acquire(n);
  co_return reservation;
}

}  // namespace vossel::read
