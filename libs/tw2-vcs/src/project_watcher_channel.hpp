#pragma once
// The unbounded queue between the platform watcher's thread (any number of
// senders) and the debounce task (its one receiver).

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "project_watcher_filter.hpp"

namespace tw2::vcs {

class RawBatchChannel : public std::enable_shared_from_this<RawBatchChannel> {
 public:
  enum class End { TimedOut, Closed };

  // `executor` must be a strand (or otherwise serialise its handlers): the
  // receiver runs there, and senders wake it through it.
  static std::shared_ptr<RawBatchChannel> create(const asio::any_io_executor& executor);

  // Any thread; never waits. Dropped once the channel is closed.
  void send(RawWatchBatch batch);
  // Any thread. The receiver sees Closed once it next looks, even with batches queued.
  void close();

  // The receiver only, on the channel's executor: the next batch, or why
  // there is none by `deadline`.
  asio::awaitable<std::expected<RawWatchBatch, End>> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  explicit RawBatchChannel(const asio::any_io_executor& executor) : wake_(executor) {}
  void wake();

  std::mutex mutex_;  // guards queue_ and closed_
  std::deque<RawWatchBatch> queue_;
  bool closed_ = false;
  // Touched only on the channel's executor. The receiver checks the queue and
  // starts waiting in one step there, and a sender's wake-up is posted there
  // after its batch is queued, so no wake-up falls between the two.
  asio::steady_timer wake_;
};

}  // namespace tw2::vcs
