#pragma once
// The layers of a sync: repositories whose files the working copy shows
// below a target path (a layer shows its source folder there; "layer.toml"
// in the engine folder records each layer's current and staged state).
// After the main working copy moved, each layer of the sync's list moves
// from its current state to its target state, one after the other, each in
// a file-system operation of its own that is finished whatever happened.
//
// A layer's working files are held against its current state first: a file
// that differs from what the current state records is refused with
// `LocalModifications` ("Local modifications prevent synchronization"),
// unless the sync resets (then it is overwritten) or forwards local changes
// (then the file is kept and that change left out).
//
// Records: the layer's `current` becomes the target; a layer that moves
// without staged changes of its own gets `staged` zero. A layer that moves
// with staged changes has them carried onto the target: the paths its
// staged state marks are marked again on the target state from the working
// copy, and `staged` then names that state (zero when nothing was carried;
// a resetting sync, which overwrote those changes, drops them). `staged`
// keeps the old state until the carried one is recorded, so a failed carry
// ("Failed to rebase layer staged state") never loses staged changes. In a
// dry run nothing is recorded and nothing carried. "layer.toml" is read and
// written under its configuration lock, and saved after each layer, so
// after a failure the earlier layers keep their new positions.
//
// Log lines: target "vossel_revision::revision::sync".

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

// The layer's debug form, fields in the order target_path, source_path,
// repository, metadata, current, staged.
std::string debug_form(const config::Layer& layer);

// Moves the layer's part of the working copy (inside `operation`). Failure:
// "Failed to calculate delta changes between states", `LocalModifications`,
// the realization's own. Not `layer::sync_layer_files`: a sync holds the
// layer's files against the current state with its own choices (refuse,
// forward the edit, or reset and overwrite), where that routine verifies the
// changes against the disk and refuses with its own contexts and log lines.
asio::awaitable<SyncResult<void>> realize_layer(const SyncRequest& request, const repository::Repository& repository,
                                                std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                std::shared_ptr<const state::StoreAccess> layer_access,
                                                state::SharedState current, state::SharedState target,
                                                const state::PathValue& target_path,
                                                const state::PathValue& source_path);

// The walk (see the file comment); the first absent entry ends it. Failures:
// the paths' parse errors, "Failed to deserialize state {}", "Failed to
// start filesystem operation", "Failed to synchornize a layer", "Failed to
// rebase layer staged state", "Failed to finish filesystem operation".
asio::awaitable<SyncResult<void>> sync_layers_after_sync(const std::vector<std::optional<LayerSyncEntry>>& layers,
                                                         const SyncRequest& request,
                                                         const repository::Repository& repository);

}  // namespace vossel::sync
