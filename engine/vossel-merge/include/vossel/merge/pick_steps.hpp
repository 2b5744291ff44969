#pragma once
// The conflict steps of a revert or cherry-pick that left an in-progress
// merge (merge_services.hpp): resolve paths with the local or the incoming
// side, undo resolutions (the abort is the engine's whole discard,
// vossel/merge_start/merge_abort.hpp). Every step acts only on a merge of its own
// kind; another kind in progress is "Invalid merge type", none is "No merge
// is in progress", and nothing changes then.
//
// Resolving takes the side for the staged nodes and the working-copy files
// alike. Restoring files lies in a library that itself builds on merging, so
// the resolve steps are handed that work as a `StagedMergeResolver` by the
// caller that links both.
//
// The caller's engine call holds the repository's write token around a step.
//
//   step                            merge kind   side selector
//   revert_resolve_mine_step        Revert (3)   Mine (0)
//   revert_resolve_theirs_step      Revert (3)   RevertTheirs (3)
//   cherry_pick_resolve_mine_step   CherryPick   Mine (0)
//   cherry_pick_resolve_theirs_step CherryPick   CherryPickTheirs (2)
//   cherry_pick_unresolve_step      CherryPick   -

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vossel/merge/merge_services.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"

namespace vossel::merge {

// The calls' argument records. Paths are working-copy paths: absolute, or
// relative to the working tree's root, and inside the working tree.
struct VosselRevisionRevertResolveMineArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionRevertResolveTheirsArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickResolveMineArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickResolveTheirsArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickUnresolveArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickAbortArgs {};

// Takes `paths` (as the call gave them) of the staged merge in progress to
// `side`, inside the running working-copy file-system operation: each
// path's staged node and working-copy entry become the side's, and the
// staged state is stored under the staged anchor.
using StagedMergeResolver = std::function<asio::awaitable<MergeResult<void>>(
    const repository::Repository&, std::shared_ptr<working_copy::FilesystemOperation>, std::vector<std::string>,
    MergeSide)>;

// Loads the in-progress merge of kind `expected` (a failure gets the context
// "Failed to deserialize revision state"), then, inside a working-copy
// file-system operation, resolves `paths` with `side` through `resolve`,
// whose result is returned unchanged. Also fails with the provider's start
// and finish failures ("Failed to start filesystem operation", "Failed to
// finish filesystem operation"); without a resolver, `Internal`.
asio::awaitable<MergeResult<void>> resolve_merge_side_step(const repository::Repository& repository,
                                                           std::vector<std::string> paths, MergeType expected,
                                                           MergeSide side, const StagedMergeResolver& resolve);

asio::awaitable<MergeResult<void>> revert_resolve_mine_step(const repository::Repository& repository,
                                                            VosselRevisionRevertResolveMineArgs args,
                                                            const StagedMergeResolver& resolve);
asio::awaitable<MergeResult<void>> revert_resolve_theirs_step(const repository::Repository& repository,
                                                              VosselRevisionRevertResolveTheirsArgs args,
                                                              const StagedMergeResolver& resolve);
asio::awaitable<MergeResult<void>> cherry_pick_resolve_mine_step(const repository::Repository& repository,
                                                                 VosselRevisionCherryPickResolveMineArgs args,
                                                                 const StagedMergeResolver& resolve);
asio::awaitable<MergeResult<void>> cherry_pick_resolve_theirs_step(const repository::Repository& repository,
                                                                   VosselRevisionCherryPickResolveTheirsArgs args,
                                                                   const StagedMergeResolver& resolve);

// unresolve_merge_conflicts with the cherry-pick kind; its result unchanged.
asio::awaitable<MergeResult<void>> cherry_pick_unresolve_step(const repository::Repository& repository,
                                                              VosselRevisionCherryPickUnresolveArgs args);

}  // namespace vossel::merge
