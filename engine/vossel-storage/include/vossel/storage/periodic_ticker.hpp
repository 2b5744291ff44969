#pragma once
// A task that calls `tick` every `period` until it is stopped: the progress
// events of commits, realizations and resets. The first tick comes one period
// after the start (callers that report at once do so before starting it); a
// late tick plans the next one a whole period later, so a stalled machine
// never gets a burst of catch-up ticks.
//
// The ticker's task runs on its own strand of the starting executor, so it
// carries that executor's execution context and its events reach that call.
// `stop` may be awaited from any task; once it returns, `tick` is never called
// again. Destroying a ticker that was not stopped stops it without waiting,
// so every way out of an operation ends it. A moved-from ticker may only be
// destroyed or assigned to.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace vossel::storage {

class PeriodicTicker {
 public:
  static PeriodicTicker start(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
                              std::function<void()> tick);

  PeriodicTicker(PeriodicTicker&&) noexcept = default;
  // Stops the ticker this one held, without waiting.
  PeriodicTicker& operator=(PeriodicTicker&& other) noexcept;
  ~PeriodicTicker();

  // Ends the ticker and waits until its task has finished.
  asio::awaitable<void> stop();

  // Whether the task has finished.
  bool finished() const;

  struct Shared;

 private:
  explicit PeriodicTicker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void request_stop();
  std::shared_ptr<Shared> shared_;
};

}  // namespace vossel::storage
