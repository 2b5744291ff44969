#pragma once
// Switching a repository's layers (the repositories listed in its engine
// folder's "layer.toml") along with a branch switch of the main repository.
//
// A layer's repository is read through the main repository's stores and
// remote under the layer's own id. Layers are handled one after another, in
// configuration order; for each:
// - a staged revision that differs from `current` refuses the switch, or,
//   forced, is cleared in "layer.toml" first;
// - the layer's repository gets the branch (same id and name), parented on
//   the line the layer shows, unless it has it or the layer's current
//   revision records it already; a name held there by another branch is
//   taken as name "-" first 8 hex digits of the layer id (then "-2".."-9");
// - its new revision: the latest of the layer's branch, or, for a layer
//   with a metadata link, the revision whose link value matches the main
//   target's (the latest when none matches); no latest at all: it stays;
// - when that differs from `current`, the files below `target_path` (the
//   layer repository's `source_path` folder) move to it inside one
//   file-system operation of the repository's provider: `reset` discards
//   local edits there, the force setting keeps them, otherwise an edit the
//   move would overwrite refuses the switch with `LocalModifications`.
// Then "layer.toml" records the new `current` of every moved layer in one
// save under its configuration lock, and the modified times of the files
// the moves wrote are stored.
//
// A layer that fails to switch fails the switch: a layer is never left on
// the old branch while the main repository reports success. An outage while
// its revision is sought (server unreachable, maintenance, slow-down, codes
// 16 and 17) is returned, never taken for "no revision". Nothing is rolled
// back: layers moved on disk before a failure keep their new files, and
// "layer.toml" records their new `current` before the failure is returned
// (a failed save then counts for nothing beside it); branches created in
// layer repositories stay.
//
// Log lines: target "vossel_revision::layer" for the saves of "layer.toml"
// ("Saved layer config: {}", "Saved layer config (batch update, {} layers):
// {}", the configuration's debug form), "vossel_revision::repository" for
// the branch and file steps ("Created branch {} in layer {}", "... (name
// conflict)", and at error level "Failed to create branch in layer {}: {}",
// "Failed to sync layer {}: {}").

#include "vossel/branch/repository_handle.hpp"
#include "vossel/switch/switch_target.hpp"

namespace vossel::branch_switch {

inline constexpr const char* kLayerLogTarget = "vossel_revision::layer";

struct LayerSwitchRequest {
  BranchId branch{};
  std::string name;  // the main branch's metadata name
  Hash32 target{};   // the main repository's target revision
  bool reset = false;
};

// `main` is the main repository as branch code sees it (its remote
// included). Reads the call's force setting. A repository without layers
// succeeds and writes nothing. Failures, all stopping the switch:
// - frame "Failed to switch branch in layer": "layer.toml" cannot be
//   loaded, a staged revision cannot be cleared (also: its entry is gone),
//   a layer path is not a safe repository-relative path (absolute, "..",
//   a "." component, an engine folder name), the layer's branch cannot be
//   created, its revision cannot be sought for an outage, its files cannot
//   be moved, or the batch save fails;
// - `Internal` "Layer has uncommitted staged changes, commit or use --force"
//   for a staged layer without the force setting (`reset` does not lift it);
// - frame "Failed to deserialize repository state": the layer's current or
//   new state, or the main target's state, cannot be opened;
// - frame "Failed to load branch metadata": the metadata of the branch the
//   layer is on;
// - `Internal` "Failed to switch branch in layer": the branch's name is
//   held in the layer by another branch and no conflict name could be used;
// - frames "Failed to start filesystem operation", "Failed to finish
//   filesystem operation" (under the layer frame; a failed move wins over a
//   failed finish).
asio::awaitable<SwitchResult<void>> switch_layer_branch(const repository::Repository& repository,
                                                        const branch::RepositoryHandle& main,
                                                        const LayerSwitchRequest& request);

}  // namespace vossel::branch_switch
