/*
 * Bounds the memory of writes in flight with counted permits. A reservation turns bytes into
 * permits and takes them from free_, or queues a ticket and waits; releasing the WritePermit
 * returns them and wakes the waiters to check again. Chunkers have their own queue and a cap, and
 * get permits only while no ordinary request is queued. lock_ guards the counters, the queues and
 * closed_.
 */
#include "vossel/content/write_budget.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace vossel::content {

// The source is left with zero permits, so they can't be given back twice.
WritePermit::WritePermit(WritePermit&& other) noexcept
    : budget_(std::move(other.budget_)), permits_(std::exchange(other.permits_, 0)), chunker_(other.chunker_) {}

WritePermit& WritePermit::operator=(WritePermit&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    permits_ = std::exchange(other.permits_, 0);
    chunker_ = other.chunker_;
  }
  return *this;
}

// Moves permits without touching free_: splitting 30 off 100 leaves 70 here. A chunker permit must
// not be split, because the part is marked as ordinary and its return would not lower
// chunker_held_.
WritePermit WritePermit::split(std::size_t count) {
  assert(!chunker_ && count <= permits_);
  count = std::min(count, permits_);
  permits_ -= count;
  return WritePermit(budget_, count, false);
}

void WritePermit::release() {
  if (budget_ && permits_ > 0) budget_->give_back(permits_, chunker_);
  permits_ = 0;
  budget_.reset();
}

// Removes a queued ticket when its waiter leaves without a grant (cancelled,
// closed, or its coroutine destroyed), so the queue never stalls on it.
struct WriteMemoryBudget::TicketGuard {
  WriteMemoryBudget* budget;
  std::uint64_t ticket;
  bool chunker;
  bool active = true;
  // Also runs when the waiting coroutine is destroyed while suspended.
  ~TicketGuard() {
    if (active) budget->forget_ticket(ticket, chunker);
  }
};

WriteMemoryBudget::WriteMemoryBudget(std::size_t total) : total_(std::max<std::size_t>(total, 8)), free_(total_) {}

std::shared_ptr<WriteMemoryBudget> WriteMemoryBudget::create(std::size_t total) {
  return std::make_shared<WriteMemoryBudget>(total);
}

const std::shared_ptr<WriteMemoryBudget>& WriteMemoryBudget::process_budget() {
  static const std::shared_ptr<WriteMemoryBudget> budget = create(kDefaultPermits);
  return budget;
}

std::size_t WriteMemoryBudget::available() const {
  std::lock_guard lk(lock_);
  return free_;
}

namespace {
std::size_t raw_permits(std::uint64_t bytes) {
  // Rounds up without adding to bytes first, which could overflow. With 1024-byte permits, 2500
  // bytes give 2 + 1 = 3 before the clamp.
  const std::uint64_t kib = bytes / WriteMemoryBudget::kPermitBytes + (bytes % WriteMemoryBudget::kPermitBytes != 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(kib, WriteMemoryBudget::kMinPermitsPerRequest,
                                                            WriteMemoryBudget::kDefaultPermits));
}
}  // namespace

std::size_t WriteMemoryBudget::permits_for_bytes(std::uint64_t bytes) const {
  // Capping at half the total means a huge request can still be met: with 2600 permits, none asks
  // for more than 1300.
  return std::min(raw_permits(bytes), total_ / 2);
}

std::size_t WriteMemoryBudget::chunker_permits_for_bytes(std::uint64_t bytes) const {
  return std::min(raw_permits(bytes), chunker_cap());
}

bool WriteMemoryBudget::fits_locked(std::size_t permits, bool chunker) const {
  if (free_ < permits) return false;
  if (!chunker) return true;
  // Chunkers yield to queued ordinary requests, whose writes may be what frees permits.
  return queue_.empty() && chunker_held_ + permits <= chunker_cap();
}

std::optional<WritePermit> WriteMemoryBudget::try_reserve(std::uint64_t bytes) {
  const std::size_t permits = permits_for_bytes(bytes);
  {
    std::lock_guard lk(lock_);
    // Fails rather than overtaking queued requests, even if enough is free.
    if (closed_ || !queue_.empty() || !fits_locked(permits, false)) return std::nullopt;
    free_ -= permits;
  }
  return WritePermit(shared_from_this(), permits, false);
}

asio::awaitable<std::optional<WritePermit>> WriteMemoryBudget::reserve(std::uint64_t bytes) {
  return acquire(permits_for_bytes(bytes), false);
}

asio::awaitable<std::optional<WritePermit>> WriteMemoryBudget::reserve_chunker(std::uint64_t bytes) {
  return acquire(chunker_permits_for_bytes(bytes), true);
}

asio::awaitable<std::optional<WritePermit>> WriteMemoryBudget::acquire(std::size_t permits, bool chunker) {
  // Declared before the guard, so the budget is still alive when the guard's destructor uses it.
  auto self = shared_from_this();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lk(lock_);
    if (closed_) co_return std::nullopt;
    auto& own_queue = chunker ? chunker_queue_ : queue_;
    if (own_queue.empty() && fits_locked(permits, chunker)) {
      free_ -= permits;
      if (chunker) chunker_held_ += permits;
      co_return WritePermit(self, permits, chunker);
    }
    ticket = next_ticket_++;
    own_queue.push_back(ticket);
  }
  TicketGuard guard{this, ticket, chunker};
  for (;;) {
    auto registration = changed_.register_waiter();
    bool granted = false;
    {
      std::lock_guard lk(lock_);
      // lk is released before the guard's destructor runs, which takes the same lock to remove the
      // ticket.
      if (closed_) co_return std::nullopt;
      auto& own_queue = chunker ? chunker_queue_ : queue_;
      // Only the head of a queue may take permits: if it needs 600 and 400 are free, a later
      // request for 10 waits as well, so large requests are not starved by small ones.
      if (own_queue.front() == ticket && fits_locked(permits, chunker)) {
        own_queue.pop_front();
        // The ticket is already out of the queue.
        guard.active = false;
        free_ -= permits;
        if (chunker) chunker_held_ += permits;
        granted = true;
      }
    }
    if (granted) {
      // The next in line may fit in what is left.
      changed_.notify_waiters();
      co_return WritePermit(self, permits, chunker);
    }
    if (!co_await changed_.wait(registration)) co_return std::nullopt;
  }
}

void WriteMemoryBudget::give_back(std::size_t permits, bool chunker) {
  {
    std::lock_guard lk(lock_);
    free_ += permits;
    if (chunker) chunker_held_ -= permits;
  }
  changed_.notify_waiters();
}

void WriteMemoryBudget::forget_ticket(std::uint64_t ticket, bool chunker) {
  {
    std::lock_guard lk(lock_);
    auto& own_queue = chunker ? chunker_queue_ : queue_;
    std::erase(own_queue, ticket);
  }
  // The ticket may have been at the head, or the last one holding chunkers back, so the others
  // must check again.
  changed_.notify_waiters();
}

// Waiters and later requests get nullopt, while permits already handed out can still be given
// back.
void WriteMemoryBudget::close() {
  {
    std::lock_guard lk(lock_);
    closed_ = true;
  }
  changed_.notify_waiters();
}

}  // namespace vossel::content
