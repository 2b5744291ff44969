/*
 * Hands batches from sending threads to one receiving coroutine, with a locked queue for the data
 * and a timer as the wake-up signal. send and close change the shared state first and then post a
 * cancel of the timer. receive_until looks at the closed flag, the queue and the clock in that
 * order, and waits on the timer only when none of them gives it a result.
 */
#include "project_watcher_channel.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tw2::vcs {

std::shared_ptr<RawBatchChannel> RawBatchChannel::create(const asio::any_io_executor& executor) {
  return std::shared_ptr<RawBatchChannel>(new RawBatchChannel(executor));
}

void RawBatchChannel::send(RawWatchBatch batch) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(batch));
  }
  wake();
}

void RawBatchChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  wake();
}

void RawBatchChannel::wake() {
  // The posted handler holds a shared pointer, so the timer still exists when it runs, even if the
  // other owners have let go.
  asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

asio::awaitable<std::expected<RawWatchBatch, RawBatchChannel::End>> RawBatchChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(End::Closed);
      if (!queue_.empty()) {
        RawWatchBatch batch = std::move(queue_.front());
        queue_.pop_front();
        co_return batch;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(End::TimedOut);
    wake_.expires_at(deadline);
    asio::error_code ignored;  // cancelled means woken: look again
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace tw2::vcs
