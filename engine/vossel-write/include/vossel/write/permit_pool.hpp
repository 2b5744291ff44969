#pragma once
// An asynchronous counting semaphore, and the write path's process-wide ones:
// the compress-task limit and the file-limit permits.
// Thread-safe. Lock: `PermitPool::lock_` guards `free_`; it is never held
// while waiters are woken.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::write {

// How many working files the write path reads at once in this process (the
// file-limit permits below): four per processor, 16 to 256.
std::uint32_t file_read_limit_count();

}  // namespace vossel::write

namespace vossel::write::detail {

class PermitPool {
 public:
  explicit PermitPool(std::uint32_t permits) : free_(permits) {}

  // One permit; given back when destroyed.
  class Permit {
   public:
    explicit Permit(PermitPool* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->give_back();
    }

    bool held() const { return owner_ != nullptr; }

   private:
    PermitPool* owner_;
  };

  // Waits for a permit. A cancelled wait gives an empty permit (held() false).
  asio::awaitable<Permit> acquire();
  // Adds `count` free permits for good (a pool that grows with its load).
  void add_permits(std::uint32_t count);

 private:
  void give_back();
  std::mutex lock_;
  std::uint32_t free_;
  storage::WakeAllNotification changed_;
};

// The compress-task limit of this process, created on first use; null when
// the configured count is 0 (no limit).
PermitPool* compress_limit();

// The file-limit semaphore of this process: `file_read_limit_count()` permits,
// one per working file being read by a write or a comparison.
PermitPool& file_limit();

}  // namespace vossel::write::detail
