#pragma once
// The conflict steps of a revert or cherry-pick that left an in-progress
// merge (merge_services.hpp): resolve paths with the local or the incoming
// side, undo resolutions, abort. Every step acts only on a merge of its own
// kind; another kind in progress is "Invalid merge type", none is "No merge
// is in progress", and nothing changes then.
//
// The caller's engine call holds the repository's write token around a step.
//
//   step                            merge kind   side selector
//   revert_resolve_mine_step        Revert (3)   Mine (0)
//   revert_resolve_theirs_step      Revert (3)   RevertTheirs (3)
//   cherry_pick_resolve_theirs_step CherryPick   CherryPickTheirs (2)
//   cherry_pick_unresolve_step      CherryPick   -
//   cherry_pick_abort_step          CherryPick   -

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/merge/merge_services.hpp"

namespace vossel::merge {

// The calls' argument records. Paths are working-copy paths: absolute, or
// relative to the process's working directory, and inside the working tree.
struct VosselRevisionRevertResolveMineArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionRevertResolveTheirsArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickResolveTheirsArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickUnresolveArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionCherryPickAbortArgs {};

// Loads the in-progress merge of kind `expected` (a failure gets the context
// "Failed to deserialize revision state"), then, inside a working-copy
// file-system operation, marks `paths` of its staged merge resolved with
// `side` and stores the staged state under the staged anchor. Paths that are
// not staged merges are skipped with a log line. Errors: a path outside the
// working tree (`InvalidPath`, context "Invalid path {path}"), a path inside
// a link (`NotSupported`), store failures ("Failed to serialize staged
// revision state", "Failed to serialize staged anchor"), and the provider's
// start and finish failures ("Failed to start filesystem operation", "Failed
// to finish filesystem operation").
asio::awaitable<MergeResult<void>> resolve_merge_side_step(const repository::Repository& repository,
                                                           std::vector<std::string> paths, MergeType expected,
                                                           MergeSide side);

asio::awaitable<MergeResult<void>> revert_resolve_mine_step(const repository::Repository& repository,
                                                            VosselRevisionRevertResolveMineArgs args);
asio::awaitable<MergeResult<void>> revert_resolve_theirs_step(const repository::Repository& repository,
                                                              VosselRevisionRevertResolveTheirsArgs args);
asio::awaitable<MergeResult<void>> cherry_pick_resolve_theirs_step(const repository::Repository& repository,
                                                                   VosselRevisionCherryPickResolveTheirsArgs args);

// unresolve_pick_conflicts and discard_merge_state_for_pick with the
// cherry-pick kind; their results unchanged.
asio::awaitable<MergeResult<void>> cherry_pick_unresolve_step(const repository::Repository& repository,
                                                              VosselRevisionCherryPickUnresolveArgs args);
asio::awaitable<MergeResult<void>> cherry_pick_abort_step(const repository::Repository& repository,
                                                          VosselRevisionCherryPickAbortArgs args);

}  // namespace vossel::merge
