#pragma once
// Single-flight gate: callers asking an identical question of one repository
// while it is being answered wait for that answer instead of running git
// again, as long as the repository's mutation counter has not moved since the
// run began. A failed run is never shared: its waiters run the operation
// themselves. Nothing is cached after a run ends.
//
// Generic over the result type; FlightTable (text results) is the instance the
// provider keeps next to its runner handles for git config queries.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The question: the working directory exactly as given and the arguments.
struct FlightKey {
  std::filesystem::path dir;
  std::vector<std::string> args;
  bool operator==(const FlightKey&) const = default;
};

struct FlightKeyHash {
  std::size_t operator()(const FlightKey& key) const noexcept;
};

namespace detail {
// The next id from the one process-wide counter (starts at 0).
std::uint64_t next_flight_id();
}  // namespace detail

// The runs in flight of one provider. Lock: `mutex` guards `entries`; it is
// held only for a lookup, an insertion or a removal, never while waiting.
// Lock order: the table's `mutex` before a cell's, so that a waiter is counted
// before the leader can remove the entry and decide whether to publish.
template <class T>
class FlightTableOf {
 public:
  // A single-value cell the leader publishes into. Lock: `mutex` guards all fields.
  struct Cell {
    enum class State : std::uint8_t { Pending, Done, Failed, Closed };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Pending;
    std::shared_ptr<const T> output;
    int waiters = 0;
  };
  struct Entry {
    std::shared_ptr<Cell> cell;
    std::uint64_t flight_id = 0;
    std::uint64_t generation = 0;
  };

  std::mutex mutex;
  std::unordered_map<FlightKey, Entry, FlightKeyHash> entries;
};

class FlightTable : public FlightTableOf<std::string> {};

// Runs `operation(context)` (returning GitExpected<T>) through the gate of
// `table`, keyed by `key`, sharing a run only while `mutation_counter` equals
// the value read when the run began. A waiter whose `context.cancel` is
// cancelled returns Cancelled without disturbing the leader.
template <class T, class Operation>
GitExpected<T> run_single_flight(FlightTableOf<T>& table, const std::atomic<std::uint64_t>& mutation_counter,
                                 FlightKey key, const ProgressRelay& context, Operation&& operation) {
  using Cell = typename FlightTableOf<T>::Cell;
  const std::uint64_t generation = mutation_counter.load(std::memory_order_acquire);
  std::shared_ptr<Cell> joined;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(key);
    if (it != table.entries.end() && it->second.generation == generation) {
      joined = it->second.cell;
      std::lock_guard cell_lock(joined->mutex);
      ++joined->waiters;
    }
  }
  if (joined) {
    bool cancelled = false;
    {
      // The callback may run on the cancelling thread after this scope, so it
      // holds its own share of the cell.
      auto wake = context.cancel.on_cancel([cell = joined] {
        std::lock_guard cell_lock(cell->mutex);
        cell->changed.notify_all();
      });
      std::unique_lock cell_lock(joined->mutex);
      joined->changed.wait(cell_lock, [&] {
        return joined->state != Cell::State::Pending || context.cancel.is_cancelled();
      });
      --joined->waiters;
      if (joined->state == Cell::State::Done) return T(*joined->output);
      cancelled = joined->state == Cell::State::Pending;
    }
    if (cancelled) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
    // The leader failed or went away: answer the question alone, unshared.
    return operation(context);
  }

  // Leader.
  const std::uint64_t flight_id = detail::next_flight_id();
  auto cell = std::make_shared<Cell>();
  {
    std::lock_guard lock(table.mutex);
    table.entries.insert_or_assign(key, typename FlightTableOf<T>::Entry{cell, flight_id, generation});
  }
  // Removes the entry only while it is still this run's, then closes the cell
  // if nothing was published (a leader that ends without publishing).
  struct Guard {
    FlightTableOf<T>& table;
    const FlightKey& key;
    std::uint64_t flight_id;
    std::shared_ptr<Cell> cell;
    bool released = false;
    void release() {
      if (released) return;
      released = true;
      std::lock_guard lock(table.mutex);
      auto it = table.entries.find(key);
      if (it != table.entries.end() && it->second.flight_id == flight_id) table.entries.erase(it);
    }
    ~Guard() {
      release();
      std::lock_guard cell_lock(cell->mutex);
      if (cell->state == Cell::State::Pending) {
        cell->state = Cell::State::Closed;
        cell->changed.notify_all();
      }
    }
  } guard{table, key, flight_id, cell};

  GitExpected<T> result = operation(context);
  guard.release();
  {
    std::lock_guard cell_lock(cell->mutex);
    if (cell->waiters > 0) {
      if (result) {
        cell->output = std::make_shared<const T>(*result);
        cell->state = Cell::State::Done;
      } else {
        cell->state = Cell::State::Failed;
      }
      cell->changed.notify_all();
    }
  }
  return result;
}

// `git config <args>` in `dir` through the gate of `handles.flight_table`,
// with a fresh never-cancelled token, lock mode Unserialized and exit code 1
// (key not set) accepted. Yields git's standard output, untrimmed.
GitExpected<std::string> git_config_single_flight(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                  std::span<const std::string_view> args);

}  // namespace tw2::git
