/*
 * Walks the staged part of a tree and passes each staged child on by its kind: files into a
 * channel, links to the link step in the context, deletions to a shared list, while directories
 * are walked in turn. A directory becomes a task of its own when the budget has a permit, and is
 * otherwise walked inline on a local stack. Each walk keeps its own task group and first error,
 * and waits for its tasks before it returns. If a link exposes only one folder of a repository,
 * nodes outside that folder get stricter checks and paths start again at the folder.
 */
#include "vossel/commit/walk.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using state::Node;
using state::NodeId;
using state::PathValue;
using Result = CommitResult<void>;
using Tasks = state::TaskGroup<Result>;

// A directory being walked: where its child listing stands.
struct Position {
  state::ChildWalk children;
  // The path that child names are joined to; empty at the exposed folder.
  PathValue path;
  NodeId node = state::INVALID_NODE;
  bool outside = false;  // above or beside the exposed folder
};

// Opens `directory` for walking; a staged directory gets its delta entry.
asio::awaitable<CommitResult<Position>> open_directory(const WalkContext& context, NodeId directory, PathValue path,
                                                       bool outside) {
  state::State& staged = *context.staged;
  const state::StoreAccess& access = *context.access;
  auto block = with_commit_context(
      co_await state::get_state_node_block_with_names(staged, access, state::block_index_of(directory)),
      kFailedDeserializingBlock);
  if (!block) co_return std::unexpected(std::move(block).error());
  const Node record = state::copy_node_record(**block, state::slot_of(directory));
  // Inline and spawned walks both open a directory here, so a staged one gets its entry once,
  // before anything below it is visited.
  if ((record.flags & state::node_flags::Staged) != 0) append_delta_entry(*context.delta, directory, record.flags);
  auto children = with_commit_context(co_await state::open_named_child_walk(staged, access, directory), kFailedDeserializingBlock);
  if (!children) co_return std::unexpected(std::move(children).error());
  co_return Position{std::move(*children), std::move(path), directory, outside};
}

// Gathers the subtree below a directory staged for deletion into the
// below-deleted list; the deletion step discards it.
asio::awaitable<Result> gather_deleted_subtree(std::shared_ptr<WalkContext> context, NodeId directory) {
  auto node = with_commit_context(co_await state::read_state_node(*context->staged, *context->access, directory),
                           kDiscardFailed);
  if (!node) co_return std::unexpected(std::move(node).error());
  // Nothing lies below a file or link.
  if (!node->is_directory()) co_return Result{};
  auto shared = std::make_shared<state::DiscardWalkShared>();
  auto walked = with_commit_context(
      co_await state::spawn_discard_walk_task(*context->staged, *context->access, directory, node->child, shared),
      kDiscardFailed);
  if (!walked) co_return walked;
  // Held across the append, so that the entries cannot change while they are copied into the
  // commit's list.
  std::lock_guard guard(shared->lock);
  context->below_deleted->append_all(shared->entries);
  co_return Result{};
}

// Left-over side files never fail a commit: the outcome is dropped.
asio::awaitable<Result> clean_side_files(std::shared_ptr<working_copy::FilesystemOperation> operation, PathValue path) {
  co_await remove_merge_side_files(std::move(operation), std::move(path));
  co_return Result{};
}

// Declared ahead because the recursion is a circle: walk_tree calls visit_child, which spawns
// walk_with_permit, which calls walk_tree.
asio::awaitable<Result> walk_tree(std::shared_ptr<WalkContext> context, NodeId directory, PathValue path,
                                  bool outside);

// The permit is taken by value so that this coroutine's frame owns it. Once it is given back,
// another subtree can become a task.
asio::awaitable<Result> walk_with_permit(std::shared_ptr<WalkContext> context, NodeId directory, PathValue path,
                                         bool outside, state::SubtreeTaskBudget::Permit permit) {
  auto walked = co_await walk_tree(std::move(context), directory, std::move(path), outside);
  (void)permit;  // held until the subtree is walked
  co_return walked;
}

// The link step comes from the context. Without one a staged link is an internal error, so that
// the commit does not quietly leave the link out.
asio::awaitable<Result> commit_link(std::shared_ptr<WalkContext> context, NodeId link, PathValue path) {
  if (!context->commit_link_node)
    co_return std::unexpected(CommitError::internal("no link commit step for the staged link node at " +
                                                    std::string(path::path_ref_as_str(path))));
  co_return co_await context->commit_link_node(link, std::move(path));
}

std::string in_linked_repository(const ExposedFolder& exposed, const PathValue& path) {
  return std::string(path::path_ref_as_str(path)) + " in the repository linked at " + exposed.link_path;
}

// What is staged outside the exposed folder and cannot be committed from the
// working copy; ok for everything else there.
CommitResult<void> check_outside_node(const ExposedFolder& exposed, const Node& node, const PathValue& path) {
  using namespace state::node_flags;
  const std::string where = in_linked_repository(exposed, path);
  // The conflict test comes first and applies to deletions too: a deleted node with an open
  // conflict is still refused.
  if (holds_all_flags(node.flags, StagedMergeConflict) && !holds_all_flags(node.flags, StagedMergeResolved))
    return std::unexpected(CommitError::make(error_set::Conflict{where})
                               .context(std::string(path::path_ref_as_str(path)) + " lies outside " + exposed.path +
                                        ", the folder the link at " + exposed.link_path +
                                        " exposes, so its conflict cannot be resolved in the working copy"));
  // A deletion needs neither content nor a link step, so it passes before the tests for those.
  if (holds_all_flags(node.flags, StagedDelete)) return {};
  if (node.is_link())
    return std::unexpected(CommitError::internal("The link at " + where + " lies outside " + exposed.path +
                                                 ", the folder the link at " + exposed.link_path +
                                                 " exposes, so its changes cannot be committed from the working copy"));
  // The first 32 bytes of the address are tested as the content hash. A file of size 10 with all
  // of them zero is refused, while one of size 0 passes, having nothing to store.
  const bool no_content =
      std::all_of(node.address.begin(), node.address.begin() + 32, [](std::uint8_t b) { return b == 0; });
  if (node.is_file() && node.size != 0 && no_content)
    return std::unexpected(CommitError::internal("Staged file " + where + " lies outside " + exposed.path +
                                                 ", the folder the link at " + exposed.link_path +
                                                 " exposes, and has no content to commit"));
  return {};
}

// The walk task's own bookkeeping: its spawned tasks and the first error.
class WalkTasks {
 public:
  explicit WalkTasks(asio::any_io_executor executor) : tasks_(std::move(executor)) {}

  void spawn(asio::awaitable<Result> task) { tasks_.spawn(std::move(task)); }
  void record(CommitError error) {
    // Later errors are dropped. The one kept is the first to be collected, which need not be the
    // first that happened.
    if (!first_error_) first_error_.emplace(std::move(error));
  }
  bool failed() const { return first_error_.has_value(); }

  // Takes what has finished, then waits while too many are unfinished;
  // false once an error is recorded.
  asio::awaitable<bool> checkpoint() {
    while (auto outcome = tasks_.try_next()) collect(std::move(*outcome));
    // Limits the unfinished tasks of this one walk: at the limit it waits for a single outcome,
    // collects it and tests again.
    while (tasks_.outstanding() >= kUnfinishedTaskLimit) {
      auto outcome = co_await tasks_.next();
      // No outcome means the group has nothing left to wait for.
      if (!outcome) break;
      collect(std::move(*outcome));
    }
    co_return !failed();
  }

  // Waits for the remaining tasks even after an error, so that none is still running when the walk
  // returns.
  asio::awaitable<Result> finish() {
    while (auto outcome = co_await tasks_.next()) collect(std::move(*outcome));
    if (first_error_) co_return std::unexpected(std::move(*first_error_));
    co_return Result{};
  }

 private:
  void collect(Tasks::Outcome outcome) {
    // Two levels of failure: without an outer value the task gave no result and gets the common
    // message; with one, the task ran to its end and its own error is passed on.
    if (!outcome) {
      record(recursion_task_failed());
    } else if (!*outcome) {
      record(std::move(*outcome).error());
    }
  }

  Tasks tasks_;
  std::optional<CommitError> first_error_;
};

// Handles one staged child. Returns the child's position when it is a
// directory to descend into inline; none otherwise.
asio::awaitable<CommitResult<std::optional<Position>>> visit_child(const std::shared_ptr<WalkContext>& context,
                                                                   WalkTasks& tasks, const Position& parent,
                                                                   const state::WalkChild& child) {
  using namespace state::node_flags;
  using Visit = CommitResult<std::optional<Position>>;
  const std::uint16_t flags = child.node.flags;
  // The exposed folder is the working copy's root: its paths start afresh.
  const bool entering = parent.outside && child.id == context->exposed->node;
  // Being inside is inherited by the children. If the exposed folder is node 12, a walk from above
  // it sees node 12 and all below as inside, and the siblings of node 12 as outside.
  const bool outside = parent.outside && !entering;
  PathValue path = entering ? path::empty_vossel_path_value()
                            : path::new_shared_path_pair(path::vossel_path_join_child(parent.path, child.name));
  const bool file = (flags & File) != 0;
  const bool link = (flags & Link) != 0;
  const bool deleted = holds_all_flags(flags, StagedDelete);

  // Inside the exposed folder, or when there is none, files that are kept skip the conflict test
  // here and go on to the channel.
  if (outside) {
    if (auto ok = check_outside_node(*context->exposed, child.node, path); !ok)
      co_return std::unexpected(std::move(ok).error());
  } else if (!file || deleted) {
    if (auto ok = check_unresolved_conflict(flags, path); !ok) {
      // The exposed folder's working-copy path is empty: name it in its repository.
      if (entering)
        co_return std::unexpected(CommitError::make(error_set::Conflict{
            in_linked_repository(*context->exposed, PathValue::from_display(context->exposed->path))}));
      co_return std::unexpected(std::move(ok).error());
    }
    // The exposed folder's own side files lie beside it in the linked
    // repository, not at the working copy's root where its path is empty.
    if (holds_all_flags(flags, StagedMergeConflict) && !link && !entering && !context->suppress_side_effects &&
        context->operation)
      tasks.spawn(clean_side_files(context->operation, path));
  }
  CommitProgress& progress = *context->progress;
  // Tested before link and file, so that a deleted link does not reach the link step and a deleted
  // file does not reach the channel.
  if (deleted) {
    // Only a directory has nodes below it to gather; a deleted file or link is listed alone.
    if (!file && !link) tasks.spawn(gather_deleted_subtree(context, child.id));
    context->deleted->append(child.id, flags);
    (file ? progress.files : progress.deleted_non_files).fetch_add(1, std::memory_order_relaxed);
    // An empty position tells walk_tree that there is nothing to descend into.
    co_return Visit{};
  }
  if (link) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
               "Before committing link node, parent node " + std::to_string(parent.node));
    tasks.spawn(commit_link(context, child.id, std::move(path)));
    co_return Visit{};
  }
  if (file) {
    const std::uint64_t size = child.node.size;
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    NodeChannelItem item{context->staged, std::move(path), child.id, outside};
    // The counters below grow only after the channel has taken the item, so a refused file is not
    // counted as queued.
    auto refused = co_await context->sender.send(std::move(item));
    if (refused) co_return std::unexpected(recursion_task_failed());
    progress.queued_files.fetch_add(1, std::memory_order_relaxed);
    progress.queued_bytes.fetch_add(size, std::memory_order_relaxed);
    progress.files.fetch_add(1, std::memory_order_relaxed);
    co_return Visit{};
  }
  // Asking for a permit does not wait. Without one the opened directory goes back to the caller,
  // which walks it in its own task, so a deep tree cannot stall on the budget.
  if (auto permit = context->walk_limit->try_acquire()) {
    tasks.spawn(walk_with_permit(context, child.id, std::move(path), outside, std::move(permit)));
    co_return Visit{};
  }
  // `path` is still whole here, because it is moved from only in the branch that got a permit.
  auto opened = co_await open_directory(*context, child.id, std::move(path), outside);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return Visit{std::move(*opened)};
}

}  // namespace

// Refuses a node that has the full conflict mask but not the full resolved mask. Conflict with
// resolved passes, and so does a node with no conflict.
CommitResult<void> check_unresolved_conflict(std::uint16_t flags, const state::PathValue& path) {
  using namespace state::node_flags;
  if (holds_all_flags(flags, StagedMergeConflict) && !holds_all_flags(flags, StagedMergeResolved))
    return std::unexpected(CommitError::make(error_set::Conflict{std::string(path::path_ref_as_str(path))}));
  return {};
}

asio::awaitable<CommitResult<void>> walk_staged_tree(std::shared_ptr<WalkContext> context, state::NodeId directory,
                                                     state::PathValue path) {
  // Worked out before `context` is moved from. Without an exposed folder, or when starting at that
  // folder, the walk begins inside; from any other directory it begins outside.
  const bool outside = context->exposed && directory != context->exposed->node;
  co_return co_await walk_tree(std::move(context), directory, std::move(path), outside);
}

namespace {

asio::awaitable<Result> walk_tree(std::shared_ptr<WalkContext> context, NodeId directory, PathValue path,
                                  bool outside) {
  WalkTasks tasks(co_await asio::this_coro::executor);
  // Directories left to return to when the one being walked is done.
  std::vector<Position> stack;
  auto opened = co_await open_directory(*context, directory, std::move(path), outside);
  if (!opened) {
    tasks.record(std::move(opened).error());
  } else {
    Position current = std::move(*opened);
    bool go_on = co_await tasks.checkpoint();
    while (go_on) {
      auto next = with_commit_context(co_await state::next_child_with_name(current.children), kFailedDeserializingBlock);
      if (!next) {
        // Errors leave the loop instead of the function, so that finish() still waits for the
        // tasks spawned so far.
        tasks.record(std::move(next).error());
        break;
      }
      if (!*next) {
        if (stack.empty()) break;
        // Takes up the parent's listing where it stood when the walk went down.
        current = std::move(stack.back());
        stack.pop_back();
        go_on = co_await tasks.checkpoint();
        continue;
      }
      // Skips an unstaged child with everything below it. This relies on each folder above a
      // staged node being staged as well, which separate_unstaged_changes sees to for the dirty
      // folders it walks.
      if (((*next)->node.flags & state::node_flags::Staged) == 0) continue;
      auto visited = co_await visit_child(context, tasks, current, **next);
      if (!visited) {
        tasks.record(std::move(visited).error());
        break;
      }
      if (*visited) {
        // The current listing is put aside, and the child's becomes the one being read.
        stack.push_back(std::move(current));
        current = std::move(**visited);
        // Finished tasks are collected at each change of directory, not after each child, so a
        // task's error may stop the walk only some children later.
        go_on = co_await tasks.checkpoint();
      }
    }
  }
  co_return co_await tasks.finish();
}

}  // namespace

}  // namespace vossel::commit
