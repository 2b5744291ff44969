#pragma once
// Per-thread logging context: the id of the operation a thread is working for
// (written as `parent_id` by nested log events) and the chain of statistics
// scopes that timed activities add their run counts and times to.
//
// Both are thread-local: a scope is entered and left on one thread, and work
// handed to another thread does not carry it along.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tw2::logging {

// Marks the current thread as working for operation `id` until destroyed.
// Scopes nest; the innermost one wins.
class LogOperationScope {
 public:
  explicit LogOperationScope(std::string id);
  ~LogOperationScope();
  LogOperationScope(const LogOperationScope&) = delete;
  LogOperationScope& operator=(const LogOperationScope&) = delete;

 private:
  std::string id_;
  const LogOperationScope* outer_;
};

// The id of the innermost operation scope of this thread, if any.
std::optional<std::string> current_log_parent_id();

// Totals of one statistics scope. Thread-safe: timed activities on several
// threads may add to one scope.
struct StatsTotals {
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> busy_us{0};
  std::atomic<std::uint64_t> wait_us{0};
};

// Makes `totals` the current thread's innermost statistics scope until
// destroyed; the scope that was current becomes its parent in the chain.
class StatsScope {
 public:
  StatsScope();
  ~StatsScope();
  StatsScope(const StatsScope&) = delete;
  StatsScope& operator=(const StatsScope&) = delete;

  const StatsTotals& totals() const { return *node_->totals; }

  struct Node {
    std::shared_ptr<StatsTotals> totals;
    std::shared_ptr<const Node> parent;
  };

 private:
  std::shared_ptr<const Node> node_;
  std::shared_ptr<const Node> outer_;
};

// One timed activity: opened, optionally marked when it stops waiting, closed.
struct TimingScope {
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> mark;
  std::shared_ptr<const StatsScope::Node> stats;  // null: nothing is accumulated
};

// Records the start and takes a share of the thread's innermost statistics scope.
TimingScope open_timing_scope();
// The activity stopped waiting; only the first mark counts.
void mark_timing_scope(TimingScope& scope);
// Adds one run, the busy time (mark or start to now) and the wait time (start to
// mark, 0 when never marked) to the scope and every enclosing one.
void close_timing_scope(TimingScope& scope);

}  // namespace tw2::logging
