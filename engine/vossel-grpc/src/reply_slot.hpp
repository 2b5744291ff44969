#pragma once
// A one-shot reply channel between a stream worker and the operation waiting
// on it. Sending never waits; a slot closed without a value tells the waiter
// that the worker ended before answering.

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vossel::grpc {

template <class T>
class ReplySlot {
 public:
  void send(T value) { finish(std::move(value)); }
  void close() { finish(std::nullopt); }

  // The reply, or nullopt when the slot was closed without one.
  static asio::awaitable<std::optional<T>> wait(std::shared_ptr<ReplySlot> slot) {
    // Named before awaiting: g++ 12 destroys a capturing temporary of a
    // co_await expression twice (here: one reference too many on the slot).
    auto initiation = [slot](auto handler) {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto resume = [shared] {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared]() mutable { std::move (*shared)(); });
          };
          std::unique_lock lock(slot->mutex_);
          if (slot->done_) {
            lock.unlock();
            resume();
            return;
          }
          slot->waiter_ = std::move(resume);
        };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    std::lock_guard lock(slot->mutex_);
    co_return std::move(slot->value_);
  }

 private:
  void finish(std::optional<T> value) {
    std::function<void()> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
      waiter = std::move(waiter_);
    }
    if (waiter) waiter();
  }

  std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::function<void()> waiter_;
};

}  // namespace vossel::grpc
