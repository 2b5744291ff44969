/*
 * Runs subtree scans side by side and brings their counters together. start_scan_task and
 * start_partial_scan_task ask the run's budget for a permit: with one the scan is queued in the
 * JoinSet, without one it runs at once inside the caller. The JoinSet feeds its queue to a limited
 * number of runners, and each runner yields one summed result. Finished results are merged after
 * each start, and drain_join_set must be awaited at the end to collect the rest. The last
 * functions decide whether a directory is entered and build its path on disk.
 */
#include "vossel/scan/scan_tasks.hpp"

#include <algorithm>

#include "scan_support.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/scan/child_helpers.hpp"
#include "vossel/scan/working_tree_scan.hpp"
#include "vossel/write/file_compare.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

// Entry, run and permit are taken by value so that they live in the coroutine's own frame and do
// not depend on the starter.
asio::awaitable<TaskResult> run_scan_task(ScanEntry entry, SharedScanRun run, state::SubtreeTaskBudget::Permit permit) {
  auto result = co_await scan_working_tree_into_state(std::move(entry), run);
  (void)permit;  // held until the task ends
  co_return result;
}

asio::awaitable<TaskResult> run_partial_scan_task(ScanEntry entry, SharedScanRun run,
                                                  std::shared_ptr<PartialCollector> collector,
                                                  state::SubtreeTaskBudget::Permit permit) {
  (void)permit;
  // These copies are taken before `entry` is moved into the scan, because the folder itself can be
  // recorded only after the scan below it has ended.
  const ScanSide folder = entry.a;
  const PathValue path = entry.path;
  const ScanMode mode = entry.mode;
  const std::uint16_t node_flags = entry.node_flags();
  const DiskInfo disk = entry.disk;
  auto result = co_await scan_working_tree_into_state(std::move(entry), run);
  if (!result) co_return result;
  // With a collector and an Added count of 0 the folder is handed over and not recorded. With a
  // count above 0, or without a collector, the folder is recorded here.
  if (collector && (*result)[counter::Added] == 0) {
    // Nothing below was admitted: the collector's owner decides the folder.
    collector->push(folder);
    co_return result;
  }
  ScanCounters counters;
  auto recorded = co_await record_new_node_added(folder, path, mode, node_flags, *run, counters, disk);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  // The folder was recorded into its own counters, so they are added slot by slot to those of the
  // scan below to give one result for the task.
  auto out = *result;
  const auto extra = counters.snapshot();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] += extra[i];
  co_return out;
}

// Takes only results that are ready and does not wait. It stops at the first error and leaves the
// remaining results in the set for drain_join_set.
asio::awaitable<StateResult<void>> reap(JoinSet& join, ScanCounters& counters) {
  while (auto outcome = join.try_next()) {
    if (auto merged = merge_task_counters(*outcome, counters); !merged) co_return merged;
  }
  co_return StateResult<void>{};
}

template <class Body>
asio::awaitable<StateResult<void>> start_with_permit(const SharedScanRun& run, JoinSet& join, ScanCounters& counters,
                                                     Body body) {
  // Not getting a permit is no error and nothing waits for one. Nested scans therefore cannot
  // block each other over permits; they just go on in the calling coroutine.
  auto permit = run->budget->try_acquire();
  if (permit) {
    run->started_tasks.fetch_add(1, std::memory_order_relaxed);
    counters.add(counter::Tasks);
    join.spawn(body(std::move(permit)));
  } else {
    state::SubtreeTaskBudget::Permit none;
    // The scan that runs in place adds its counters directly and is not counted under Tasks. Its
    // error returns before the reap, so results of queued tasks stay in the set.
    auto result = co_await body(std::move(none));
    if (!result) co_return std::unexpected(std::move(result).error());
    counters.add_all(*result);
  }
  co_return co_await reap(join, counters);
}

// Runs queued tasks until the queue is empty; a task that throws counts as
// one that ended abnormally.
asio::awaitable<TaskResult> run_queued_tasks(std::shared_ptr<JoinSet::Queue> queue) {
  CounterValues sum{};
  std::optional<state::StateErrorSet> first;
  for (;;) {
    std::optional<asio::awaitable<TaskResult>> task;
    {
      std::lock_guard guard(queue->lock);
      // The empty test and the decrement share one lock with the push in JoinSet::spawn. Otherwise
      // a task could be queued while this runner is still counted but already leaving, and nobody
      // would run it.
      if (queue->tasks.empty()) {
        --queue->running;
        break;
      }
      task.emplace(std::move(queue->tasks.front()));
      queue->tasks.pop_front();
    }
    // Starts out as a failure, so a task that throws leaves this value in place and the loop goes
    // on with the next task.
    TaskResult result = std::unexpected(state::task_failure());
    try {
      result = co_await std::move(*task);
    } catch (...) {
    }
    task.reset();
    if (!result) {
      // Only the first error is kept, and the queue is still worked off. If three tasks end well,
      // failed and well, all three run, but the runner returns the error and the sums of the other
      // two are dropped.
      if (!first) first = std::move(result).error();
      continue;
    }
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += (*result)[i];
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return sum;
}

}  // namespace

// A runner count of 0 means one per main runtime worker. The lower bound of 1 matters: with a
// limit of 0 spawn would queue tasks and never start a runner.
JoinSet::JoinSet(asio::any_io_executor executor, std::size_t runners)
    : executor_(std::move(executor)), runners_(runners != 0 ? runners : std::max<std::size_t>(base::main_runtime_workers(), 1)) {}

void JoinSet::spawn(asio::awaitable<TaskResult> task) {
  // Group and queue are made on first use and without a lock, so calls to spawn on one JoinSet
  // must not overlap.
  if (!group_) {
    group_.emplace(executor_);
    queue_ = std::make_shared<Queue>();
  }
  bool start = false;
  {
    std::lock_guard guard(queue_->lock);
    queue_->tasks.push_back(std::move(task));
    // With a limit of 4, the first four tasks each start a runner if none has left yet, and a
    // fifth is only queued. The runner is counted under the lock, before it starts, so the limit
    // holds.
    if (queue_->running < runners_) {
      ++queue_->running;
      start = true;
    }
  }
  // The runner shares ownership of the queue. It may find the queue empty if another runner was
  // quicker, and then it ends with zero counters.
  if (start) group_->spawn(run_queued_tasks(queue_));
}

// Partial scans running at the same time push here, hence the lock.
void PartialCollector::push(ScanSide side) {
  std::lock_guard guard(lock_);
  folders_.push_back(std::move(side));
}

// Leaves an empty list behind, so a folder is handed out once. Folders pushed later wait for the
// next call, so take them after the tasks have ended.
std::vector<ScanSide> PartialCollector::take() {
  std::lock_guard guard(lock_);
  return std::exchange(folders_, {});
}

asio::awaitable<StateResult<void>> start_scan_task(ScanEntry entry, const SharedScanRun& run, JoinSet& join,
                                                   ScanCounters& counters) {
  // Named, not a temporary inside co_await: g++ 12 destroys capturing
  // temporaries of a co_await expression twice.
  auto body = [entry = std::move(entry), run](state::SubtreeTaskBudget::Permit permit) mutable {
    // The lambda is no coroutine; it passes its captures into the parameters of run_scan_task, so
    // the queued task does not need the lambda to stay alive. As `entry` is moved out, it can be
    // called only once.
    return run_scan_task(std::move(entry), run, std::move(permit));
  };
  co_return co_await start_with_permit(run, join, counters, std::move(body));
}

asio::awaitable<StateResult<void>> start_partial_scan_task(ScanEntry entry, const SharedScanRun& run, JoinSet& join,
                                                           ScanCounters& counters,
                                                           std::shared_ptr<PartialCollector> collector) {
  auto body = [entry = std::move(entry), run, collector = std::move(collector)](
                  state::SubtreeTaskBudget::Permit permit) mutable {
    return run_partial_scan_task(std::move(entry), run, std::move(collector), std::move(permit));
  };
  co_return co_await start_with_permit(run, join, counters, std::move(body));
}

// Two layers can fail: an empty outcome is a task that ended without a result and becomes a
// general task failure, while an error inside it is passed on as it is. Counters change only on
// success.
StateResult<void> merge_task_counters(const JoinSet::Outcome& outcome, ScanCounters& counters) {
  if (!outcome) return std::unexpected(state::task_failure());
  if (!*outcome) return std::unexpected(outcome->error());
  counters.add_all(**outcome);
  return {};
}

// Waits for all results even after an error, so no task is left running on the caller's data.
// Counters of successful results are still merged, and the first error is returned.
asio::awaitable<StateResult<void>> drain_join_set(JoinSet& join, ScanCounters& counters) {
  StateResult<void> first{};
  while (auto outcome = co_await join.next()) {
    auto merged = merge_task_counters(*outcome, counters);
    if (!merged && first) first = std::move(merged);
  }
  co_return first;
}

// In writing modes a directory without a real node is not entered, and node 0 counts as none here.
// In the other modes the node does not matter. A path that cannot be placed below the root is not
// entered either.
asio::awaitable<bool> should_descend_into_directory(const ScanEntry& entry, const ScanRun& run) {
  if (!detail::is_real_node(entry.a.node) && writes(entry.mode)) co_return false;
  // A folder with a node too: the scan gives one to a folder that it puts in
  // place of a file, and entering another repository through it would stage
  // that repository's files.
  auto place = place_directory_below_root(run.working_tree, entry.path);
  if (!place) co_return false;
  co_return !co_await has_repository_folder(*place);
}

// False covers a failed stat as well as a ".vossel" that is not a directory.
asio::awaitable<bool> has_repository_folder(std::filesystem::path directory) {
  auto status = co_await io::io_driver_file_stat(io::default_io_driver(), directory / ".vossel");
  co_return status && status->kind == io::FileKind::Directory;
}

StateResult<std::filesystem::path> place_directory_below_root(const std::filesystem::path& root, const PathValue& path) {
  auto joined = write::join_repo_path_onto_base(root, path::path_ref_as_str(path));
  if (!joined)
    return std::unexpected(state::StateErrorSet(std::move(joined).error()).context("placing the walked directory below the root"));
  return *joined;
}

// Builds the path by joining text, without going through a filesystem path. Only when the quick
// check refuses is the full join asked; its error is returned, and if it accepts, the text is
// built all the same.
StateResult<std::string> directory_text_below_root(const std::filesystem::path& root, const PathValue& path) {
  const auto relative = path::path_ref_as_str(path);
  if (write::path_check_refuses(relative)) {
    auto refused = place_directory_below_root(root, path);
    if (!refused) return std::unexpected(std::move(refused).error());
  }
  std::string text;
  text.reserve(root.native().size() + 1 + relative.size());
  text.append(root.native());
  // Avoids a doubled slash: "/w" with "a/b" gives "/w/a/b", and "/" with "a/b" gives "/a/b". An
  // empty root adds no slash, so the text stays relative.
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(relative);
  return text;
}

}  // namespace vossel::scan
