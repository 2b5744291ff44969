#pragma once
// What a staging run asks of dirty tracking and of the working copy's
// letter case:
//   - `clear_marks_above`: after a staged node was discarded, the `Dirty` and
//     `Staged` marks its ancestors carried only for it are taken off;
//   - `collect_dirty_paths_task`: the dirty paths below one folder of a
//     state, as one task of the staging run, instead of a scan of the disk;
//   - `resolve_on_disk_name_case` and `resolve_prefix_case_on_disk`: how the
//     working copy spells the folders that several requested paths share, so
//     they are staged once and under the name the disk uses.
// Marking the dirty paths of a working copy itself is vossel/dirty
// (`mark_dirty_paths`); the staging run only reads and clears those marks.
//
// None of these holds a lock across a suspension point; node flag words
// change only under the write lock of their block.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/state/dirty_walk.hpp"

namespace vossel::stage {

// Takes off, from `start` up to the root, the `Dirty` and `Staged` marks
// that only propagated children explain (see vossel/dirty/dirty_clear.hpp).
// `start` is normally the parent of a node just discarded.
using dirty::clear_marks_above;

// The input of one collection task; the task owns it.
struct DirtyCollectionRequest {
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  // The folder, repository-relative; empty for the root.
  state::PathValue path;
  // The staging filter, and the opener of linked states.
  state::DirtyWalkContext walk;
  // Set when the staging run does not need this folder's dirty paths: the
  // task ends at once without reading the state.
  bool skip = false;
};

// The dirty paths below the folder `request.path` names, as the dirty
// subtree collection reports them (vossel/state/dirty_subtree_paths.hpp:
// files, added and deleted folders, and the folder itself when it is an
// empty added one), under the staging filter (the call's filter-bypass
// switch admits everything), or nothing
// when `skip` is set, when the state holds no node there, or when the node
// is a file or a link. Errors: "Failed to resolve node for dirty staging"
// (reading the node), "Failed to collect dirty paths" (the walk).
asio::awaitable<StageResult<std::optional<state::DirtyPathList>>> collect_dirty_paths_task(
    DirtyCollectionRequest request);

// `name` alone when `directory` is empty, else `directory` + "/" + `name`.
std::string join_relative_name(std::string_view directory, std::string_view name);

// A path as requested and as the working copy spells it.
struct OnDiskName {
  std::string path;     // as requested
  std::string on_disk;  // the same path with the disk's letter case
  bool operator==(const OnDiskName&) const = default;
};

// The disk's spelling of `path`'s last component inside `directory` (the
// parent's on-disk spelling relative to the working-copy root; empty for the
// root), as the folder's listing gives it: the entry spelled exactly so, else
// the one entry that differs only in letter case. When the folder cannot be
// listed, the name as requested if a path of that spelling exists. Nothing
// when no entry matches, when several match and none exactly, or when the
// folder cannot be listed and the name as requested is absent: the caller
// then keeps its own spelling.
asio::awaitable<std::optional<OnDiskName>> resolve_on_disk_name_case(
    std::shared_ptr<working_copy::FilesystemOperation> operation, std::string path, std::string directory);

// How the disk spells `path` (relative to the working-copy root), component
// by component, each resolved inside its parent's on-disk spelling as
// resolve_on_disk_name_case does. Nothing when a component does not
// resolve: the caller then keeps its own spelling.
asio::awaitable<std::optional<std::string>> match_path_case_on_disk(
    std::shared_ptr<working_copy::FilesystemOperation> operation, std::string_view path);

// The on-disk spelling of every prefix of `prefixes` (repository-relative
// folder paths), component by component, each component resolved inside
// its parent's on-disk spelling; an ancestor shared by several prefixes is
// resolved once.
// Gives one entry per prefix in the input order: `on_disk` is none when a
// component could not be resolved. Never fails over the disk; a task of the
// run that ended abnormally fails the call ("Failed to join task"). Logs
// "Resolved {n} of {m} shared ancestor prefixes" (information, target
// "vossel_revision::stage").
struct PrefixCase {
  std::string prefix;
  std::optional<std::string> on_disk;
};
asio::awaitable<StageResult<std::vector<PrefixCase>>> resolve_prefix_case_on_disk(
    std::shared_ptr<working_copy::FilesystemOperation> operation, std::vector<std::string> prefixes);

}  // namespace vossel::stage
