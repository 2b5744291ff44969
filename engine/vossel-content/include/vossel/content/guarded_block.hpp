#pragma once
// A byte buffer behind a read-write lock that coroutines can hold across
// awaits: readers share it, a writer has it alone. Waiting sleeps the
// coroutine, never its thread. Writers may wait while readers keep coming;
// the buffers it guards are written rarely.
//
// Thread-safe. Lock: `GuardedBlock::lock_` guards readers_ and writer_; it is
// never held while waiters are woken.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/io/buffers.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::content {

class GuardedBlock : public std::enable_shared_from_this<GuardedBlock> {
 public:
  // Holds the lock (shared or exclusive) until destroyed. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : block_(std::move(other.block_)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class GuardedBlock;
    Guard(std::shared_ptr<GuardedBlock> block, bool exclusive) : block_(std::move(block)), exclusive_(exclusive) {}
    std::shared_ptr<GuardedBlock> block_;
    bool exclusive_ = false;
  };

  static std::shared_ptr<GuardedBlock> create(io::Bytes bytes) {
    return std::shared_ptr<GuardedBlock>(new GuardedBlock(std::move(bytes)));
  }

  // Shared hold; nullopt when a cancellation signal ended the wait.
  asio::awaitable<std::optional<Guard>> lock_shared();
  // Exclusive hold; nullopt when a cancellation signal ended the wait.
  asio::awaitable<std::optional<Guard>> lock();
  // Exclusive hold without waiting.
  std::optional<Guard> try_lock();

  // The bytes, shared with the block. Read them only under a shared or
  // exclusive hold; change them only under an exclusive one.
  std::shared_ptr<const io::Bytes> bytes() { return {shared_from_this(), &bytes_}; }
  io::Bytes& mutable_bytes() { return bytes_; }

 private:
  explicit GuardedBlock(io::Bytes bytes) : bytes_(std::move(bytes)) {}
  bool try_take(bool exclusive);
  void unlock(bool exclusive);

  std::mutex lock_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  storage::WakeAllNotification released_;
  io::Bytes bytes_;
};

}  // namespace vossel::content
