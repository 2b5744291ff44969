/*
 * Stages as deleted the folders above a settled path that are left with nothing but staged
 * deletes. The walk climbs from the direct parent, and each round asks in turn whether the side
 * lacks the folder, whether its staged children are all deletes, and whether it is gone from disk.
 * The first "no" ends the walk with success, since a folder that stays keeps its ancestors too.
 * The rounds share one staged state, so a folder has to be staged before its parent is examined.
 */
#include "vossel/merge_resolve/settle_directories.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace {

using error_set::StageError;

// The call's dry run; the operation may have been started outside it.
bool call_is_dry_run() {
  // Without an execution context the call counts as a real one.
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Whether every child of the staged folder at `folder` is a staged delete;
// a folder the staged state does not hold fails "Failed to find subnode".
asio::awaitable<stage::StageResult<bool>> holds_only_staged_deletes(const SettleRequest& r,
                                                                    const std::string& folder) {
  const state::StoreAccess& access = *r.repository->access;
  auto found = error_set::add_context<StageError>(co_await state::find_node_by_path(*r.staged, access, folder, {}),
                                                  "Failed to find subnode");
  if (!found) co_return std::unexpected(std::move(found).error());
  // A folder without children yields no ids and so counts as holding only deletes.
  auto ids = error_set::add_context<StageError>(co_await state::collect_child_ids(*r.staged, access, found->node, {}),
                                                "Failed to find subnode");
  if (!ids) co_return std::unexpected(std::move(ids).error());
  for (const state::NodeId id : *ids) {
    auto child = error_set::add_context<StageError>(co_await state::read_state_node(*r.staged, access, id),
                                                    "Failed to read a child of a directory left by a merge");
    if (!child) co_return std::unexpected(std::move(child).error());
    // The whole mask is compared: a child that carries only some of the StagedDelete bits still
    // stands and keeps the folder.
    if ((child->flags & state::node_flags::StagedDelete) != state::node_flags::StagedDelete) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<stage::StageResult<void>> settle_directory_left_by_merge(SettleRequest r) {
  const state::StoreAccess& access = *r.repository->access;
  bool side_files_removed = false;
  // For "a/b/c" the rounds look at "a/b", then "a", and stop at the empty string, so the root
  // itself is never staged.
  for (std::string folder = parent_of(r.path); !folder.empty(); folder = parent_of(folder)) {
    auto in_side = co_await state::find_node_by_path(*r.side, access, folder, {});
    if (in_side) co_return stage::StageResult<void>{};
    // Only a missing node means that the side lacks the folder. Another lookup error must not be
    // read as absence, or a folder the side still has could be deleted.
    if (!in_side.error().is<error_set::NodeNotFound>())
      co_return error_set::add_context<StageError>(stage::StageResult<void>(std::unexpected(std::move(in_side).error())),
                                                   "Failed to find the directory in the side");

    auto emptied = co_await holds_only_staged_deletes(r, folder);
    if (!emptied) co_return std::unexpected(std::move(emptied).error());
    if (!*emptied) co_return stage::StageResult<void>{};

    // The side files belong to r.path, so one removal serves all rounds. It precedes the first
    // folder removal, which takes only an empty folder.
    if (!side_files_removed) {
      co_await commit::remove_merge_side_files(r.operation, path::vossel_path_value_from_str(r.path));
      side_files_removed = true;
    }
    // Only an empty folder goes: anything left on disk below it is work the
    // merge never knew about.
    const state::PathValue folder_path = path::vossel_path_value_from_str(folder);
    // Starts out as success, so a dry run that skips the removal logs no refusal further down.
    working_copy::ProviderResult<void> removed;
    if (!call_is_dry_run()) removed = co_await working_copy::provider_remove_empty_directory(r.operation, folder_path);
    auto disk = error_set::add_context<StageError>(co_await working_copy::provider_path_metadata(r.operation, folder_path),
                                                   "Failed to describe a directory left by a merge");
    if (!disk) co_return std::unexpected(std::move(disk).error());
    // The disk decides, not the removal result: a removal that failed on a folder already gone
    // lets the walk go on, and in a dry run a folder still present ends it.
    if (disk->kind != working_copy::PathKind::Absent) {
      if (!removed)
        VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
                   "Directory " + folder + " left by a merge stays: " + removed.error().display());
      co_return stage::StageResult<void>{};
    }

    VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, "Stage " + folder + " deleted, as nothing in it stays");
    stage::PathStageRequest request;
    request.repository = r.repository;
    request.state = r.staged;
    request.path = folder;
    request.operation = r.operation;
    request.tally = r.tally;
    request.touched = r.touched;
    request.options = r.options;
    auto staged = co_await stage::stage_single_path(std::move(request));
    if (!staged) co_return std::unexpected(std::move(staged).error());
  }
  co_return stage::StageResult<void>{};
}

}  // namespace vossel::merge_resolve
