#pragma once
// The content byte budget: one process-wide counting semaphore of 1 KiB
// permits (1048576 of them, 1 GiB) that bounds the content held in memory by
// reads (leaf loads, file compares); the write path draws on its own write
// budget, whose chunker share needs holders that never wait while holding. A
// task reserves before it fetches or builds bytes and drops the reservation
// when they are delivered or dropped.
//
// Promises: a request takes min(max(ceil(n / 1024), 4), total) permits, so it
// can always be granted once every other reservation is back; requests are
// granted in arrival order (a large waiter is not overtaken by small ones);
// dropping a reservation hands its permits to the next waiter at once. The
// process budget is never closed.
//
// Thread-safe. Lock: `ContentByteBudget::lock_` guards `free_` and `queue_`;
// it is never held while waiters are woken.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::read {

class ContentByteBudget;

// Permits held from a budget; given back when destroyed. Move-only.
class ContentReservation {
 public:
  ContentReservation() = default;
  ContentReservation(ContentReservation&& other) noexcept;
  ContentReservation& operator=(ContentReservation&& other) noexcept;
  ContentReservation(const ContentReservation&) = delete;
  ContentReservation& operator=(const ContentReservation&) = delete;
  ~ContentReservation() { release(); }

  std::size_t permits() const { return permits_; }

  // Moves `count` permits into a new reservation of the same budget; this one
  // keeps the rest. Requires count <= permits().
  ContentReservation split(std::size_t count);

  // Gives every permit back now. Idempotent.
  void release();

 private:
  friend class ContentByteBudget;
  ContentReservation(std::shared_ptr<ContentByteBudget> budget, std::size_t permits)
      : budget_(std::move(budget)), permits_(permits) {}

  std::shared_ptr<ContentByteBudget> budget_;
  std::size_t permits_ = 0;
};

class ContentByteBudget : public std::enable_shared_from_this<ContentByteBudget> {
 public:
  static constexpr std::size_t kTotalPermits = 1048576;
  static constexpr std::size_t kPermitBytes = 1024;
  static constexpr std::size_t kMinPermits = 4;

  // A budget of `total` permits (at least kMinPermits). Tests use small ones;
  // the engine uses `content_byte_budget()`.
  static std::shared_ptr<ContentByteBudget> create(std::size_t total = kTotalPermits);

  std::size_t total() const { return total_; }
  std::size_t available() const;
  // Requests queued and not yet granted.
  std::size_t waiting() const;

  // min(max(ceil(bytes / 1024), 4), total()).
  std::size_t permits_for_bytes(std::uint64_t bytes) const;

  // Waits, in arrival order, until permits_for_bytes(bytes) permits are free
  // and takes them. nullopt only when a cancellation signal on the awaiting
  // coroutine ended the wait (nothing is held then).
  asio::awaitable<std::optional<ContentReservation>> acquire(std::uint64_t bytes);

  // As `acquire` without waiting: nullopt unless the permits are free now and
  // nobody is queued.
  std::optional<ContentReservation> try_acquire(std::uint64_t bytes);

  explicit ContentByteBudget(std::size_t total);

 private:
  friend class ContentReservation;
  struct TicketGuard;

  void give_back(std::size_t permits);
  void forget_ticket(std::uint64_t ticket);

  const std::size_t total_;
  mutable std::mutex lock_;
  std::size_t free_;
  std::deque<std::uint64_t> queue_;  // waiting tickets, oldest first
  std::uint64_t next_ticket_ = 0;
  storage::WakeAllNotification changed_;  // every release, grant and withdrawal
};

// The process-wide budget (1048576 permits), created once on first use.
const std::shared_ptr<ContentByteBudget>& content_byte_budget();

// min(max(ceil(n / 1024), 4), 1048576): the permits a request of the process
// budget takes.
std::size_t content_permits_for_bytes(std::uint64_t n);

// Reserves `n` bytes of the process budget, waiting as `acquire` does. Never
// fails; nullopt only when the awaiting coroutine was cancelled.
asio::awaitable<std::optional<ContentReservation>> acquire_content_bytes(std::uint64_t n);

}  // namespace vossel::read
