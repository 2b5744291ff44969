#pragma once
// Moving a layer's folder in the working copy from one layer state to
// another: the changes of the layer's source folder between the two states
// are placed below the layer's target folder, checked against the working
// copy (unless the call skips it or the list is empty) and realized. With
// `from_file_system` the changes are instead those that bring the files
// below the target folder, whatever they hold, to the to-state; they are
// not checked. A state without the source folder holds no layer content:
// the folder's files are added or removed as a whole. The realization
// reports each path it handles (event 179) and its counters (event 180); a
// no-write call writes nothing and sends neither. The caller records the
// layer's new `current` after success and chooses the mode.
//
// Runs in the caller's task; the diff, the check and the realization use
// their own workers.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/layer/layer_config.hpp"
#include "vossel/link/link_sync.hpp"

namespace vossel::layer {

struct LayerFilesSync {
  Layer layer;
  std::shared_ptr<const state::StoreAccess> access;  // the layer repository
  state::SharedState from;
  state::SharedState to;
  link::LinkWorkingCopy working_copy;
  bool skip_verification = false;  // the call's skip-verify setting
  bool no_write = false;           // the call's no-write setting: nothing written, nothing reported
  // Compare the working copy with the to-state instead of the two states.
  // Needs the realization's operation and store; uses the verification's
  // link opener.
  bool from_file_system = false;
};

// The applied change list. Logs info "Calculating deltas {} -> {}" (or
// "Calculating deltas from filesystem -> {}") and "Verifying {} layer
// changes with local file system". Contexts: "Failed to calculate state
// diff when synchronizing" (or "Failed to calculate file system diff when
// synchronizing"), "Failed to verify file system during layer sync",
// "Failed to sync layer files".
asio::awaitable<link::RealizeResult<std::shared_ptr<const state::ChangeList>>> sync_layer_files(LayerFilesSync request);

}  // namespace vossel::layer
