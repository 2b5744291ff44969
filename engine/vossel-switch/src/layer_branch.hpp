#pragma once
// Giving a layer's repository the branch the main repository switches to:
// the same id and name, parented on the line the layer shows now.
//
// The layer's repository lives in the main repository's stores under its
// own id, so `layer` is a handle on those stores; nothing here touches the
// working copy or "layer.toml".
//
// Log lines: target "vossel_revision::repository"; "Created branch {} in
// layer {}", "Created branch {} in layer {} (name conflict)" at information
// level, "Failed to create branch in layer {}: {}" at error level.

#include <asio/awaitable.hpp>
#include <string>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/switch/switch_target.hpp"

namespace vossel::branch_switch {

// The frame of a layer's failure that stops the switch, and the text of
// the `Internal` failures that carry no cause.
inline constexpr std::string_view kLayerFrame = "Failed to switch branch in layer";

// The layer's repository id as 32 lower-case hex digits, as log lines and
// conflict names show it.
std::string layer_id_hex(const config::Layer& layer);

// The name tried when `name` is taken in the layer by another branch:
// `attempt` 1 is name + "-" + the first 8 hex digits of the layer's id;
// 2 to 9 append "-" and the attempt.
std::string layer_conflict_name(const std::string& name, const config::Layer& layer, int attempt);

// Nothing to do when the layer has the branch's metadata or its current
// revision already records the branch. Otherwise the branch is created with
// stack entry 0 (layer's current revision, the branch it records) ahead of
// that branch's own parent stack, `creator` and the time now; a name held
// there by another branch is retried under `layer_conflict_name` 1 to 9.
// Failures:
// - frame "Failed to deserialize repository state": the current revision's
//   state cannot be opened (an unreadable metadata blob counts as no branch);
// - frame "Failed to load branch metadata": the recorded branch's metadata;
// - `Internal` "Failed to switch branch in layer": the name lookup after a
//   taken name failed, a conflict attempt failed otherwise than by a taken
//   name, or all nine were taken;
// - any other failure of the first creation is logged and returned with
//   the frame "Failed to switch branch in layer".
asio::awaitable<SwitchResult<void>> ensure_layer_branch(const branch::RepositoryHandle& layer_repository,
                                                        const config::Layer& layer, const BranchId& branch,
                                                        const std::string& name, const std::string& creator);

}  // namespace vossel::branch_switch
