#pragma once
// Switching a repository's layers (the repositories listed in its engine
// folder's "layer.toml") along with a branch switch of the main repository.
//
// A layer that fails to switch fails the switch: a layer is never left on
// the old branch while the main repository reports success. Until layer
// repositories can be opened through the main repository's stores, a layer
// that would have to move is such a failure.
//
// Log lines: target "vossel_revision::layer", information level.

#include "vossel/switch/switch_target.hpp"

namespace vossel::branch_switch {

inline constexpr const char* kLayerLogTarget = "vossel_revision::layer";

struct LayerSwitchRequest {
  BranchId branch{};
  std::string name;  // the main branch's metadata name
  Hash32 target{};   // the main repository's target revision
  bool reset = false;
};

// Reads the call's force setting. A repository without layers succeeds and
// writes nothing. Failures:
// - frame "Failed to switch branch in layer": "layer.toml" cannot be loaded,
//   or saving a cleared staged revision fails;
// - `Internal` "Layer has uncommitted staged changes, commit or use --force"
//   for a layer whose staged revision is set and differs from its current
//   one, unless forced (`reset` does not lift it); forced, the staged
//   revision is cleared in "layer.toml" ("Saved layer config: {}");
// - `Internal` "Failed to switch branch in layer" for a layer that would
//   have to move to the branch.
asio::awaitable<SwitchResult<void>> switch_layer_branch(const repository::Repository& repository,
                                                        const LayerSwitchRequest& request);

}  // namespace vossel::branch_switch
