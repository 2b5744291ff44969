/*
 * Counts the directories and files below the requested paths of a repository state, layers
 * included. run_size_count resolves each path into a direct file count or a directory target,
 * applies the filter and puts the directory targets in a shared queue. A pool of workers takes
 * targets from it, lists one directory at a time and queues the folders it finds, until the
 * in-flight counter reaches zero. After a listing error nothing more is listed, but the queue is
 * still drained so that the workers can end. On success the totals are logged, emitted as an event
 * and returned.
 */
#include "vossel/status/size_count.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/wake_all_notification.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

// in_flight covers targets that are queued or being listed, so an empty queue alone does not mean
// the work is over. It must be raised before new targets are queued and lowered once for each
// target taken, on failure too.
struct CountShared {
  std::mutex lock;
  std::deque<CountTarget> queue;            // guarded by lock
  std::optional<StatusError> first_error;   // guarded by lock
  std::atomic<bool> no_error{true};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> directories{0};
  std::atomic<std::uint64_t> files{0};
  storage::WakeAllNotification wake;
  std::shared_ptr<const filter::RepositoryFilter> filter;
  state::LinkOpener open_link;
};

// Lists one directory into counts and new targets.
asio::awaitable<StatusResult<void>> count_directory(const CountShared& shared, const CountTarget& target,
                                                    std::uint64_t& directories, std::uint64_t& files,
                                                    std::vector<CountTarget>& found) {
  auto walk = co_await state::open_named_child_walk(*target.state, *target.access, target.node);
  if (!walk) co_return std::unexpected(StatusError(std::move(walk).error()).context("iterating revision tree children"));
  const std::string parent(path::path_ref_as_str(target.path));
  for (;;) {
    auto child = co_await state::next_child_with_name(*walk);
    if (!child) co_return std::unexpected(StatusError(std::move(child).error()).context("reading revision tree node"));
    if (!*child) break;
    const state::WalkChild& entry = **child;
    // Children of the root get no leading slash: "src" and "a.c" give "src/a.c", while an empty
    // parent gives "a.c".
    const std::string text = parent.empty() ? entry.name : parent + "/" + entry.name;
    state::PathValue path = path::vossel_path_value_from_str(text);
    filter::FilterPosition position = target.position;
    if (shared.filter) {
      const auto step = filter::filter_admits_path(*shared.filter, target.position, path, !entry.node.is_file(),
                                                   filter::kFilterIgnoreSet | filter::kFilterViewSet, true);
      // This skip comes before the counters, so a held-back folder is neither counted nor opened,
      // and nothing below it is reached.
      if (step.decision != filter::kFilterAdmitted) continue;
      position = step.position;
    }
    if (entry.node.is_link()) {
      // A link counts as one directory. Its contents are then listed from the root of the linked
      // state, but under the link's own path, so the filter still sees paths of the outer
      // repository.
      ++directories;
      auto linked = co_await state::open_linked_state(shared.open_link, entry.node);
      if (!linked) co_return std::unexpected(StatusError(std::move(linked).error()).context("resolving link target for count"));
      found.push_back(CountTarget{std::move(path), linked->state, linked->access, state::ROOT_NODE, position});
    } else if (entry.node.is_file()) {
      ++files;
    } else {
      ++directories;
      found.push_back(CountTarget{std::move(path), target.state, target.access, entry.id, position});
    }
  }
  co_return StatusResult<void>{};
}

asio::awaitable<bool> run_count_worker(std::shared_ptr<CountShared> shared) {
  for (;;) {
    // Registering before looking at the queue closes a gap: another worker could queue targets and
    // notify between the check and the wait, and that wakeup would be lost.
    auto registration = shared->wake.register_waiter();
    std::optional<CountTarget> target;
    {
      std::lock_guard guard(shared->lock);
      if (!shared->queue.empty()) {
        target.emplace(std::move(shared->queue.front()));
        shared->queue.pop_front();
      }
    }
    if (!target) {
      // With an empty queue and nothing in flight, no worker can add targets any more. Waking the
      // others lets them see the same and end.
      if (shared->in_flight.load() == 0) {
        shared->wake.notify_waiters();
        co_return true;
      }
      const bool woken = co_await shared->wake.wait(registration);
      if (!woken) co_return false;
      continue;
    }
    registration.withdraw();
    // After an error targets are still taken and subtracted below, just not listed, so that the
    // counter can reach zero.
    if (shared->no_error.load()) {
      // Tallied locally and added to the shared totals on success, so a directory that fails
      // halfway leaves no partial count.
      std::uint64_t directories = 0, files = 0;
      std::vector<CountTarget> found;
      StatusResult<void> listed;
      try {
        listed = co_await count_directory(*shared, *target, directories, files, found);
      } catch (...) {
        // The target must still leave in-flight, or the other workers would
        // wait for it forever; they drop what is left and end.
        shared->no_error.store(false);
        if (shared->in_flight.fetch_sub(1) == 1) shared->wake.notify_waiters();
        throw;
      }
      if (!listed) {
        std::lock_guard guard(shared->lock);
        if (!shared->first_error) shared->first_error.emplace(std::move(listed).error());
        shared->no_error.store(false);
      } else {
        shared->directories.fetch_add(directories);
        shared->files.fetch_add(files);
        if (!found.empty()) {
          // Raised before the push and while this target still counts as in flight. When a lone
          // target turns out to hold 3 folders, the counter goes 1, 4, 3; subtracting first would
          // touch zero and could end waiting workers early.
          shared->in_flight.fetch_add(found.size());
          {
            std::lock_guard guard(shared->lock);
            for (auto& t : found) shared->queue.push_back(std::move(t));
          }
          shared->wake.notify_waiters();
        }
      }
    }
    if (shared->in_flight.fetch_sub(1) == 1) shared->wake.notify_waiters();
  }
}

}  // namespace

std::optional<filter::FilterPosition> count_path_filter_position(const filter::RepositoryFilter* filter,
                                                                 std::string_view path, bool is_directory) {
  filter::FilterPosition position;
  if (!filter || path.empty()) return position;
  // Component by component, as a walk from the root reaches the path: the
  // matcher state of each folder carries into its children.
  std::size_t at = 0;
  // For "a/b/c.txt" the filter is asked about "a" and "a/b" as folders, then about the full path
  // with the caller's is_directory. One refusal along the way leaves out the whole path.
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const bool last = slash == std::string_view::npos;
    const auto prefix = path::vossel_path_value_from_str(path.substr(0, last ? path.size() : slash));
    const auto step = filter::filter_admits_path(*filter, position, prefix, last ? is_directory : true,
                                                 filter::kFilterIgnoreSet | filter::kFilterViewSet, true);
    if (step.decision != filter::kFilterAdmitted) return std::nullopt;
    position = step.position;
    if (last) return position;
    at = slash + 1;
  }
}

asio::awaitable<StatusResult<VosselRepositoryStatusSizeEventData>> run_size_count(SizeCountRequest request) {
  VosselRepositoryStatusSizeEventData totals;
  std::vector<CountTarget> targets;
  // A requested path the filter leaves out counts nothing, as it would in a
  // count from the root; an admitted folder hands its matcher state on.
  auto add = [&](StatusResult<CountPathResolution> resolved) -> StatusResult<void> {
    if (!resolved) return std::unexpected(std::move(resolved).error());
    if (auto* direct = std::get_if<DirectCount>(&*resolved)) {
      totals.files += direct->files;
    } else {
      targets.push_back(std::get<CountTarget>(std::move(*resolved)));
    }
    return {};
  };
  auto admit = [&](const state::PathValue& shown, StatusResult<CountPathResolution>& resolved) {
    // A failed resolution passes through untouched; add then returns its error.
    if (!resolved || !request.filter) return;
    if (auto* direct = std::get_if<DirectCount>(&*resolved)) {
      if (direct->files != 0 && !count_path_filter_position(request.filter.get(), path::path_ref_as_str(shown), false))
        direct->files = 0;
      return;
    }
    auto& target = std::get<CountTarget>(*resolved);
    auto position = count_path_filter_position(request.filter.get(), path::path_ref_as_str(shown), true);
    if (position) {
      target.position = *position;
    } else {
      resolved = CountPathResolution(DirectCount{0});
    }
  };
  const std::vector<state::PathValue> paths =
      request.paths.empty() ? std::vector<state::PathValue>{path::empty_vossel_path_value()} : request.paths;
  for (const state::PathValue& p : paths) {
    auto resolved = co_await resolve_count_path(request.staged, request.access, p, request.open_link);
    admit(p, resolved);
    if (auto added = add(std::move(resolved)); !added) co_return std::unexpected(std::move(added).error());
    for (const LayerStatusEntry& layer : request.layers) {
      // For the root no path is passed, which yields the layer's whole mount; a path that does not
      // touch the mount yields nothing.
      auto scope = resolve_layer_scope(layer, p.is_root() ? std::nullopt : std::optional(p));
      if (!scope || !layer.staged) continue;
      auto in_layer = co_await resolve_count_path(layer.staged, layer.access, path::vossel_path_value_from_str(scope->second),
                                                  request.open_link);
      if (in_layer) {
        // The target was resolved by its path in the layer's tree, but the filter is asked about
        // working-copy paths, so the path is replaced before admit and the listing use it.
        if (auto* target = std::get_if<CountTarget>(&*in_layer)) target->path = path::vossel_path_value_from_str(scope->first);
      }
      admit(path::vossel_path_value_from_str(scope->first), in_layer);
      if (auto added = add(std::move(in_layer)); !added) co_return std::unexpected(std::move(added).error());
    }
  }
  if (!targets.empty()) {
    auto shared = std::make_shared<CountShared>();
    shared->filter = request.filter;
    shared->open_link = request.open_link;
    shared->in_flight.store(targets.size());
    for (auto& t : targets) shared->queue.push_back(std::move(t));
    std::size_t workers = request.workers;
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
    // worker and also caps large values.
    if (workers == 0) workers = std::thread::hardware_concurrency();
    workers = std::clamp<std::size_t>(workers, 1, kMaxCountWorkers);
    auto executor = co_await asio::this_coro::executor;
    state::TaskGroup<bool> pool(executor);
    for (std::size_t i = 0; i < workers; ++i) pool.spawn(run_count_worker(shared));
    std::optional<StatusError> failed;
    // The pool is drained even after a failure. first_error is read below without the lock, which
    // is sound once no worker is running.
    for (;;) {
      auto done = co_await pool.next();
      if (!done) break;
      if ((!done->has_value() || !**done) && !failed) failed.emplace(StatusError::internal("Count worker task failed"));
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    if (shared->first_error) co_return std::unexpected(std::move(*shared->first_error));
    totals.directories += shared->directories.load();
    totals.files += shared->files.load();
  }
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kStatusLogTarget,
                                  "Repository size: " + std::to_string(totals.directories) + " directories, " +
                                      std::to_string(totals.files) + " files");
  storage::emit_engine_event(storage::EngineEvent{kStatusSizeEvent, std::any(totals)});
  co_return totals;
}

}  // namespace vossel::status
