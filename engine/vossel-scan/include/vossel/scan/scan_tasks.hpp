#pragma once
// Fanning the scan out: every folder the directory comparison descends into
// becomes a scan task of its own (queued for the folder's runners, below)
// while the process-wide budget of 1000 permits (shared with the state
// diff's subtree tasks) has one free; without a permit the folder is scanned
// in the task that found it, so the walk never waits for the budget.
// Finished runners are reaped without waiting and their counters summed; the
// directory step waits for the rest at its end.

#include <asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossel/scan/scan_types.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::scan {

using TaskResult = StateResult<CounterValues>;

// The scan tasks of one folder. They wait in a queue that at most `runners`
// tasks of the group take them from, each running one after another: a
// folder of a few files costs less to scan than a start of a task of its
// own, and a loop that starts thousands of them would spend its time waking
// threads. A runner starts when a task is queued and fewer are running; it
// ends when it finds the queue empty. Each runner gives the summed counters
// of what it ran, or the first error (every queued task still runs). Most
// folders start none (their children are files), so the task group and its
// queue are made at the first start only.
class JoinSet {
 public:
  using Group = state::TaskGroup<TaskResult>;
  using Outcome = Group::Outcome;

  // `runners` 0: one per worker of the engine's runtime.
  explicit JoinSet(asio::any_io_executor executor, std::size_t runners = 0);

  void spawn(asio::awaitable<TaskResult> task);
  std::optional<Outcome> try_next() { return group_ ? group_->try_next() : std::nullopt; }
  asio::awaitable<std::optional<Outcome>> next() {
    if (!group_) co_return std::nullopt;
    co_return co_await group_->next();
  }

  struct Queue {
    std::mutex lock;
    std::deque<asio::awaitable<TaskResult>> tasks;  // guarded by lock
    std::size_t running = 0;                        // runners, guarded by lock
  };

 private:
  asio::any_io_executor executor_;
  std::size_t runners_;
  std::optional<Group> group_;
  std::shared_ptr<Queue> queue_;
};

// Folders scanned by partial-directory tasks that added nothing below them:
// (state, store access, folder nodes). Shared by the tasks of one scan.
class PartialCollector {
 public:
  void push(ScanSide side);
  std::vector<ScanSide> take();

 private:
  std::mutex lock_;
  std::vector<ScanSide> folders_;  // guarded by lock_
};

// Starts (or runs here) the scan of `entry`, then reaps finished tasks.
// Errors: a reaped task's own, or "Task failure" for one that ended
// abnormally; the scan's own error when it ran here.
asio::awaitable<StateResult<void>> start_scan_task(ScanEntry entry, const SharedScanRun& run, JoinSet& join,
                                                   ScanCounters& counters);

// The same for a folder that the filter admits only in part: when nothing
// was added below it, the folder goes to the collector (when there is one)
// instead of being reported as added.
asio::awaitable<StateResult<void>> start_partial_scan_task(ScanEntry entry, const SharedScanRun& run, JoinSet& join,
                                                           ScanCounters& counters,
                                                           std::shared_ptr<PartialCollector> collector = nullptr);

// Adds a finished task's counters, or gives its error ("Task failure" for a
// task that did not complete).
StateResult<void> merge_task_counters(const JoinSet::Outcome& outcome, ScanCounters& counters);

// Waits for every task of `join`; the first error is the result, later ones
// are dropped, and every task is awaited.
asio::awaitable<StateResult<void>> drain_join_set(JoinSet& join, ScanCounters& counters);

// A folder without a node in the working state is not descended into in
// Stage and MarkDirty scans; any other folder is unless it holds a
// repository of its own.
asio::awaitable<bool> should_descend_into_directory(const ScanEntry& entry, const ScanRun& run);

// Whether `directory` holds a folder named ".vossel" (false when it cannot
// be examined).
asio::awaitable<bool> has_repository_folder(std::filesystem::path directory);

// The folder's place on disk, or "placing the walked directory below the root".
StateResult<std::filesystem::path> place_directory_below_root(const std::filesystem::path& root, const PathValue& path);
// The same place as text, with the same check and error, for the system
// calls of a folder's listing: a path object would split the text into
// components, allocating for each, twice for every folder a scan lists.
StateResult<std::string> directory_text_below_root(const std::filesystem::path& root, const PathValue& path);

}  // namespace vossel::scan
