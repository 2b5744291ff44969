// The deletion phase: every Delete of the list, deepest path first, so a
// folder's children are gone before the folder is tried.

#include <asio/this_coro.hpp>
#include <string>

#include "vossel/base/cancel_await.hpp"
#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/stage/link_removal.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/state/realize_progress.hpp"

namespace vossel::realize::detail {
namespace {

using error_set::RealizeError;
namespace nflags = state::node_flags;

// Whether the deleted node is a file: from its record when the change names
// one, else from what the disk holds at the path.
asio::awaitable<RealizeResult<bool>> deleted_node_is_file(const ChangesRealization& run,
                                                          const state::NodeChange& change) {
  if (!state::is_no_node(change.from.mapping.node)) {
    auto node = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                     "Failed deserializing state node block");
    if (!node) co_return std::unexpected(std::move(node).error());
    co_return node->is_file();
  }
  auto there = error_set::add_context<RealizeError>(
      co_await working_copy::provider_path_metadata(run.operation, change.from.mapping.path),
      "Failed during internal filesystem operation");
  if (!there) co_return std::unexpected(std::move(there).error());
  co_return there->kind == working_copy::PathKind::File;
}

// A file or a link's folder is tried until the retry policy gives up: a
// scanner or an editor may hold it for a moment. Only the link's failures
// are logged; the final error names the path alone.
asio::awaitable<RealizeResult<void>> remove_with_retries(const ChangesRealization& run, const state::PathValue& path,
                                                         bool is_link) {
  base::RetryState retry = run.removal_retry;
  for (;;) {
    // Two statements: GCC 12 mishandles co_await inside a conditional expression.
    working_copy::ProviderResult<void> removed;
    if (is_link)
      removed = co_await working_copy::provider_remove_tree(run.operation, path);
    else
      removed = co_await working_copy::provider_remove_path(run.operation, path);
    if (removed) co_return RealizeResult<void>{};
    if (is_link) {
      VOSSEL_LOG(base::kLogInfo, kRealizeLogTarget,
                 "Unable to unlink linked repository files at " + std::string(path::path_ref_as_str(path)) + ": " +
                     removed.error().display() + " (attempt " + std::to_string(retry.attempt + 1) + " of " +
                     std::to_string(retry.max_attempts));
    }
    if (!co_await base::wait_retry_backoff(retry)) {
      co_return std::unexpected(error_set::realize_error_message(
          "Failed to remove file or directory from local file system " + std::string(path::path_ref_as_str(path))));
    }
    // A cancelled wait reads as a finished one; the caller that cancelled it
    // must get no further attempt, nor a throw from the next co_await.
    if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(
          error_set::realize_error_message("the caller stopped waiting for the operation")
              .context("Failed to remove file or directory from local file system " +
                       std::string(path::path_ref_as_str(path))));
    }
  }
}

// Records the delete in the stage target, with the link's registry entry.
asio::awaitable<RealizeResult<void>> stage_deletion(const ChangesRealization& run, const state::PathValue& path,
                                                    bool is_link) {
  const stage::RestoreTarget& target = *run.stage_target;
  auto found = co_await state::find_node_by_path(target.state, target.access, path::path_ref_as_str(path), {});
  if (!found) {
    if (found.error().is<error_set::NodeNotFound>()) co_return RealizeResult<void>{};
    co_return error_set::add_context<RealizeError>(RealizeResult<void>(std::unexpected(RealizeError(std::move(found).error()))),
                                                   "Failed to stage change");
  }
  auto staged = error_set::add_context<RealizeError>(
      co_await stage::stage_delete_subtree(target.state, target.access, found->node, staging_flags(run), path,
                                           target.tally, target.touched),
      "Failed to stage change");
  if (!staged || !is_link) co_return staged;
  co_return error_set::add_context<RealizeError>(
      co_await stage::remove_link_for_kind_change(target.state, target.access, found->node),
      "Failed to remove link from the link registry");
}

}  // namespace

asio::awaitable<RealizeResult<state::ChangeList>> realize_deletions(const ChangesRealization& run,
                                                                    const state::ChangeList& changes) {
  state::ChangeList sorted;
  for (const state::NodeChange& change : changes)
    if (change.action == state::change_action::Delete) sorted.push_back(change);
  state::sort_change_records(sorted);

  state::ChangeList kept;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    const state::NodeChange& change = *it;
    const state::PathValue& path = change.from.mapping.path;
    const bool is_link = (change.from.flags & nflags::Link) != 0;
    bool is_file = false;
    if (!is_link) {
      auto file = co_await deleted_node_is_file(run, change);
      if (!file) co_return std::unexpected(std::move(file).error());
      is_file = *file;
    }

    bool handled = true;
    if (!run.leave_disk_alone) {
      if (is_link) {
        auto unchanged = co_await check_link_folder_unchanged(run, change);
        if (!unchanged) co_return std::unexpected(std::move(unchanged).error());
      }
      if (is_link || is_file) {
        auto removed = co_await remove_with_retries(run, path, is_link);
        if (!removed) co_return std::unexpected(std::move(removed).error());
      } else if (!co_await working_copy::provider_remove_path(run.operation, path)) {
        // Still holds something: a letter-case variant of a deleted file,
        // a move's source, or a file nobody asked to delete.
        handled = co_await remove_case_variant_entries(run, path, sorted);
      }
      if (run.modified_times != nullptr) {
        if (run.modified_times_folder.empty()) {
          co_await state::forget_modified_time_record(*run.modified_times, path);
        } else {
          const state::PathValue recorded = path::vossel_path_value_from_str(
              run.modified_times_folder + "/" + std::string(path::path_ref_as_str(path)));
          co_await state::forget_modified_time_record(*run.modified_times, recorded);
        }
      }
    }

    run.progress->deletions_realized.fetch_add(1, std::memory_order_relaxed);
    if (handled)
      state::emit_path_realized(path::path_ref_as_str(path), 0, state::change_action::Delete, is_file);
    if (run.stage_target != nullptr) {
      auto staged = co_await stage_deletion(run, path, is_link);
      if (!staged) co_return std::unexpected(std::move(staged).error());
    }
    if (!handled) kept.push_back(change);
  }

  if (!run.leave_disk_alone && run.skip_emptied_directories != 1 && run.filter_admits_root)
    co_await remove_emptied_parent_directories(run, changes);
  co_return kept;
}

}  // namespace vossel::realize::detail
