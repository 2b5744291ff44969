#include "vossel/clone/clone_walk.hpp"

#include <cstdio>

#include "vossel/base/log_sink.hpp"
#include "vossel/revision/fs/provider_paths.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

using revision::PathKind;
// A nested walk logs its tasks' errors itself; `logged` keeps its caller
// from logging the one it returns a second time.
struct WalkOutcome {
  CloneResult<void> result;
  bool logged = false;
};
using Tasks = state::TaskGroup<WalkOutcome>;

asio::awaitable<WalkOutcome> walk_folder(CloneWalk walk);

std::string hex16(const state::RepositoryId& id) {
  std::string out;
  out.reserve(32);
  char buf[3];
  for (auto b : id) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string join_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string trace_text(const CloneError& error) {
  std::string out;
  for (const auto& frame : error.trace().locations) {
    if (!out.empty()) out += '\n';
    out += std::string(frame.file) + ":" + std::to_string(frame.line);
    if (frame.context) out += ": " + *frame.context;
  }
  return out;
}

void log_task_error(const CloneError& error) {
  if (!base::log_enabled(base::kLogError)) return;
  base::emit_vossel_log_message(base::kLogError, kCloneLogTarget,
                                "Clone could not materialize content: " + error.display() + "\n" + trace_text(error));
}

// Success is dropped; an abnormal end and an error are logged and the first
// error kept.
void handle_outcome(Tasks::Outcome outcome, std::optional<CloneError>& first) {
  WalkOutcome done = outcome.has_value()
                         ? std::move(*outcome)
                         : WalkOutcome{std::unexpected(CloneError::internal(outcome.fault).context("Recursion task failed"))};
  CloneResult<void>& result = done.result;
  if (result) return;
  if (!done.logged) log_task_error(result.error());
  if (!first) first.emplace(std::move(result).error());
}

// Keeps the permit until the file task ends however it ends.
struct PermitHeld {
  std::shared_ptr<PermitSemaphore> semaphore;
  ~PermitHeld() {
    if (semaphore) semaphore->release();
  }
};

asio::awaitable<WalkOutcome> finish_clone_file_task(CloneFileTask task, std::shared_ptr<PermitSemaphore> permit) {
  const PermitHeld held{std::move(permit)};
  auto checked = co_await check_clone_target_files(std::move(task));
  if (!checked) co_return WalkOutcome{std::unexpected(std::move(checked).error())};
  co_return WalkOutcome{};
}

struct FolderCount {
  std::shared_ptr<CloneProgress> progress;
  ~FolderCount() { progress->directories_in_flight.fetch_sub(1, std::memory_order_relaxed); }
};

asio::awaitable<CloneResult<void>> make_folder(const CloneWalkShared& shared, const std::string& path) {
  auto value = path::vossel_path_value_from_str(path);
  auto created = co_await revision::provider_path_io_operation(shared.operation, value);
  if (created) co_return CloneResult<void>{};
  auto there = co_await revision::provider_path_metadata(shared.operation, value);
  if (there && there->kind == PathKind::Directory) co_return CloneResult<void>{};
  co_return std::unexpected(CloneError::internal("Failed to create directory " + path));
}

asio::awaitable<WalkOutcome> clone_subdirectory_task(CloneWalk walk) {
  const FolderCount counted{walk.shared->progress};
  auto context = storage::try_current_execution_context();
  if (context && context->dry_run) {
    if (base::log_enabled(base::kLogWarn)) base::emit_vossel_log_message(base::kLogWarn, kCloneLogTarget, walk.path);
  } else {
    auto made = co_await make_folder(*walk.shared, walk.path);
    if (!made) co_return WalkOutcome{std::move(made)};
  }
  walk.shared->progress->second_further.fetch_add(1, std::memory_order_relaxed);
  WalkOutcome walked = co_await walk_folder(std::move(walk));
  co_return walked;
}

asio::awaitable<WalkOutcome> clone_link_task(CloneWalk walk, state::Node link) {
  const state::LinkedStateRef linked = state::linked_state_of(link);
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kCloneLogTarget,
                                  "Resolve link " + hex16(linked.repository) + " node " + std::to_string(walk.folder));
  auto opened = co_await state::open_linked_state(walk.shared->open_link, link);
  if (!opened)
    co_return WalkOutcome{std::unexpected(CloneError(std::move(opened).error())
                                              .context("Failed to load linked repository " + hex16(linked.repository) +
                                                       " for link " + walk.path))};
  if (base::log_enabled(base::kLogWarn))
    base::emit_vossel_log_message(base::kLogWarn, kCloneLogTarget,
                                  "Clone link " + hex16(linked.repository) + " in " + walk.path);
  auto context = storage::try_current_execution_context();
  if (!(context && context->dry_run)) {
    auto made = co_await make_folder(*walk.shared, walk.path);
    if (!made) co_return WalkOutcome{std::move(made)};
  }
  walk.shared->progress->first_further.fetch_add(1, std::memory_order_relaxed);
  walk.state = opened->state;
  walk.access = opened->access;
  walk.folder = state::ROOT_NODE;
  WalkOutcome walked = co_await walk_folder(std::move(walk));
  co_return walked;
}

CloneFileTask file_task(const CloneWalk& walk, const std::string& path, const state::Node& node) {
  CloneFileTask task;
  task.path = path::vossel_path_value_from_str(path);
  task.node = node;
  task.operation = walk.shared->operation;
  task.key_form = walk.shared->key_form;
  task.store = walk.access->read_context();
  task.probe = walk.shared->probe;
  task.keep_existing = walk.shared->keep_existing;
  task.progress = walk.shared->progress;
  task.progress->files_queued.fetch_add(1, std::memory_order_relaxed);
  task.progress->files_in_flight.fetch_add(1, std::memory_order_relaxed);
  return task;
}

asio::awaitable<WalkOutcome> walk_folder(CloneWalk walk) {
  auto executor = co_await asio::this_coro::executor;
  Tasks tasks(executor);
  std::optional<CloneError> first;
  CloneProgress& progress = *walk.shared->progress;
  // Ending early leaves no task behind that borrows from this frame: every
  // outcome is taken first, and the tasks are told to stop.
  auto end_early = [&](CloneError error) -> asio::awaitable<WalkOutcome> {
    tasks.stop();
    for (;;) {
      auto outcome = co_await tasks.next();
      if (!outcome) break;
    }
    co_return WalkOutcome{std::unexpected(std::move(error))};
  };

  auto children = co_await state::open_node_children(*walk.state, *walk.access, walk.folder);
  if (!children)
    co_return WalkOutcome{std::unexpected(
        CloneError(std::move(children).error()).context("Failed to deserialize revision state node block"))};
  for (;;) {
    auto child = co_await state::next_child_record(*children);
    std::optional<CloneError> stop;
    if (!child) {
      stop.emplace(CloneError(std::move(child).error()).context("Failed to deserialize revision state node block"));
      WalkOutcome ended = co_await end_early(std::move(*stop));
      co_return ended;
    }
    if (!*child) break;
    auto name = co_await state::read_node_name(*walk.state, *walk.access, (*child)->id);
    if (!name) stop.emplace(CloneError(std::move(name).error()).context("Failed to deserialize revision state node block"));
    else if (!*name) stop.emplace(CloneError::internal("Failed to deserialize node name"));
    if (stop) {
      WalkOutcome ended = co_await end_early(std::move(*stop));
      co_return ended;
    }
    const state::Node& node = (*child)->node;
    std::string path = join_path(walk.path, **name);

    if (node.is_file()) {
      const bool permitted = co_await progress.file_inflight->acquire();
      if (!permitted) {
        WalkOutcome ended = co_await end_early(CloneError::internal("file_inflight semaphore closed unexpectedly"));
        co_return ended;
      }
      tasks.spawn(finish_clone_file_task(file_task(walk, path, node), progress.file_inflight));
    } else if (node.is_link()) {
      CloneWalk nested{walk.shared, walk.state, walk.access, (*child)->id, std::move(path)};
      tasks.spawn(clone_link_task(std::move(nested), node));
    } else {
      CloneWalk nested{walk.shared, walk.state, walk.access, (*child)->id, std::move(path)};
      const std::uint64_t before = progress.directories_in_flight.fetch_add(1, std::memory_order_relaxed);
      if (before <= kInlineFolderThreshold) {
        tasks.spawn(clone_subdirectory_task(std::move(nested)));
      } else {
        WalkOutcome ran = co_await clone_subdirectory_task(std::move(nested));
        handle_outcome(Tasks::Outcome(std::move(ran)), first);
      }
    }
    while (auto done = tasks.try_next()) handle_outcome(std::move(*done), first);
  }
  for (;;) {
    auto outcome = co_await tasks.next();
    if (!outcome) break;
    handle_outcome(std::move(*outcome), first);
  }
  if (first) co_return WalkOutcome{std::unexpected(std::move(*first)), true};
  co_return WalkOutcome{};
}

}  // namespace

asio::awaitable<CloneResult<void>> clone_directory_recursive(CloneWalk walk) {
  WalkOutcome out = co_await walk_folder(std::move(walk));
  co_return std::move(out.result);
}

}  // namespace vossel::clone
