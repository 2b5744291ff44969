#pragma once
// The write memory budget: one counting semaphore of 1 KiB permits that bounds
// the content in flight between reading or serialising it and storing it. The
// chunker and the fragment engine share the process-wide instance.
//
// Why it cannot deadlock: the only holders that wait for more permits are
// chunkers, which keep their window reservation while they wait for chunk
// permits. Chunker reservations therefore come from a capped share of the
// budget (`chunker_cap`), and every other request is at most `total - cap`
// permits, so the permits outside chunker reservations always cover the
// largest request; they are held only by store tasks, which give them back
// without waiting. Ordinary requests are served first-come first-served and
// are never queued behind a chunker reservation.
//
// Thread-safe. Lock: `WriteMemoryBudget::lock_` guards the counters, queues
// and the closed flag; it is never held while waiters are woken.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::content {

class WriteMemoryBudget;

// Permits taken from a budget; given back when destroyed. Move-only.
class WritePermit {
 public:
  WritePermit() = default;
  WritePermit(WritePermit&& other) noexcept;
  WritePermit& operator=(WritePermit&& other) noexcept;
  WritePermit(const WritePermit&) = delete;
  WritePermit& operator=(const WritePermit&) = delete;
  ~WritePermit() { release(); }

  std::size_t permits() const { return permits_; }

  // Moves `count` permits into a new permit. Requires count <= permits() and
  // a permit that is not a chunker reservation.
  WritePermit split(std::size_t count);

  // Gives every permit back now. Idempotent.
  void release();

 private:
  friend class WriteMemoryBudget;
  WritePermit(std::shared_ptr<WriteMemoryBudget> budget, std::size_t permits, bool chunker)
      : budget_(std::move(budget)), permits_(permits), chunker_(chunker) {}

  std::shared_ptr<WriteMemoryBudget> budget_;
  std::size_t permits_ = 0;
  bool chunker_ = false;
};

class WriteMemoryBudget : public std::enable_shared_from_this<WriteMemoryBudget> {
 public:
  static constexpr std::size_t kDefaultPermits = 1048576;
  static constexpr std::size_t kPermitBytes = 1024;
  static constexpr std::size_t kMinPermitsPerRequest = 4;

  // A budget of `total` permits (at least 8). Tests use small ones; the engine
  // uses `process_budget`.
  static std::shared_ptr<WriteMemoryBudget> create(std::size_t total = kDefaultPermits);

  // The process-wide budget of 1048576 permits, created on first use.
  static const std::shared_ptr<WriteMemoryBudget>& process_budget();

  std::size_t total() const { return total_; }
  // Permits that chunker reservations may hold together: total - total / 2.
  std::size_t chunker_cap() const { return total_ - total_ / 2; }
  std::size_t available() const;

  // Permits of an ordinary request for `bytes`: max(4, min(1048576,
  // ceil(bytes / 1024))), and never more than total / 2.
  std::size_t permits_for_bytes(std::uint64_t bytes) const;
  // Permits of a chunker reservation for `bytes`: as above, but never more
  // than `chunker_cap()`.
  std::size_t chunker_permits_for_bytes(std::uint64_t bytes) const;

  // Takes permits_for_bytes(bytes) permits, waiting in arrival order. nullopt
  // when the budget is closed or a cancellation signal ended the wait.
  asio::awaitable<std::optional<WritePermit>> reserve(std::uint64_t bytes);

  // As `reserve`, without waiting: nullopt unless the permits are free now
  // and nobody is queued.
  std::optional<WritePermit> try_reserve(std::uint64_t bytes);

  // A chunker's window reservation: waits until the permits are free, no
  // ordinary request is queued and the chunker share has room.
  asio::awaitable<std::optional<WritePermit>> reserve_chunker(std::uint64_t bytes);

  // Ends all waiting; later requests get nullopt. Permits held stay valid.
  void close();

  explicit WriteMemoryBudget(std::size_t total);

 private:
  friend class WritePermit;
  struct TicketGuard;

  asio::awaitable<std::optional<WritePermit>> acquire(std::size_t permits, bool chunker);
  bool fits_locked(std::size_t permits, bool chunker) const;
  void give_back(std::size_t permits, bool chunker);
  void forget_ticket(std::uint64_t ticket, bool chunker);

  const std::size_t total_;
  mutable std::mutex lock_;
  std::size_t free_;
  std::size_t chunker_held_ = 0;
  std::deque<std::uint64_t> queue_;          // ordinary requests, oldest first
  std::deque<std::uint64_t> chunker_queue_;  // chunker reservations, oldest first
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
  storage::WakeAllNotification changed_;  // every release, grant, withdrawal and close
};

}  // namespace vossel::content
