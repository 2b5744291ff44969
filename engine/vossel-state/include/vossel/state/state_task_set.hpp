#pragma once
// A set of spawned state tasks whose outcomes are taken in the order the
// tasks finish: finished ones without waiting, or the next one as it ends.
// A task that ends by an uncaught fault gives an outcome without a result.
// Tasks run inside the spawner's execution context. Dropping the set leaves
// running tasks to end on their own; callers wait for them first.
//
// Thread-safe. Lock: Shared::lock guards `finished` and `running`; the
// notification is woken outside it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/state/state_errors.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::state {

struct StateTaskOutcome {
  std::optional<StateResult<void>> result;  // none: ended abnormally or cancelled
};

class StateTaskSet {
 public:
  StateTaskSet();

  // Starts `task` on `executor` (carrying the current execution context), posted.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<StateResult<void>> task);
  std::optional<StateTaskOutcome> try_next();
  // The next outcome as it comes; none once no task is left.
  asio::awaitable<std::optional<StateTaskOutcome>> next();

 private:
  struct Shared {
    std::mutex lock;
    std::deque<StateTaskOutcome> finished;
    std::size_t running = 0;
    storage::WakeAllNotification done;
  };
  std::shared_ptr<Shared> shared_;
};

// Keeps the first failure of a task set; an abnormal end becomes `Internal`
// with `fault_message`.
struct FirstTaskError {
  std::optional<StateErrorSet> error;
  void record(StateTaskOutcome outcome, const char* fault_message);
};

}  // namespace vossel::state
