#pragma once
// A fair counting semaphore for coroutines: at most `permits` worker-served
// storage operations wait on workers at a time; waiters are served first come,
// first served. Thread-safe; `mutex_` is held only to count and queue.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "reply_slot.hpp"

namespace vossel::grpc {

class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : available_(permits) {}

  // Gives the permit back when destroyed.
  class Permit {
   public:
    explicit Permit(PermitPool* pool) : pool_(pool) {}
    Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (pool_ != nullptr) pool_->release();
    }

   private:
    PermitPool* pool_;
  };

  // A permit, or nullopt once the pool was closed.
  asio::awaitable<std::optional<Permit>> acquire() {
    std::shared_ptr<ReplySlot<bool>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (available_ > 0) {
        --available_;
        co_return Permit(this);
      }
      waiter = std::make_shared<ReplySlot<bool>>();
      waiters_.push_back(waiter);
    }
    auto granted = co_await ReplySlot<bool>::wait(std::move(waiter));
    if (!granted || !*granted) co_return std::nullopt;
    co_return Permit(this);
  }

  // Fails every waiter and every later acquire.
  void close() {
    std::deque<std::shared_ptr<ReplySlot<bool>>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->close();
  }

 private:
  void release() {
    std::shared_ptr<ReplySlot<bool>> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->send(true);  // the permit passes straight to the first waiter
  }

  std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<ReplySlot<bool>>> waiters_;
};

}  // namespace vossel::grpc
