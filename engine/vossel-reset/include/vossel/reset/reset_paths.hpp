#pragma once
// The walk side of a reset of paths: each listed path in turn, then the
// discard of the working nodes the reset replaced (also after a failed walk,
// so nodes whose files were already replaced do not stay behind).
//
// A path the target holds is reset to its target node (reset_walk.hpp); the
// repository root is walked as a whole. A path the target does not hold
// loses its working node: an added one is discarded, a tracked one is
// removed from disk (unless the view filter excludes it), and with `purge`
// whatever is there is removed. Link mounts and nested repositories are
// never removed.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/reset/reset_context.hpp"

namespace vossel::reset {

// Resets one path. Failures: "Failed to find node", "Failed to find staged
// node", "Failed to reset staged node" and the walk's.
asio::awaitable<ResetResult<void>> reset_path_to_target(WalkInputs inputs, path::VosselPath path);

// The same for a path whose working-copy place differs from its place in the
// states of `inputs` (a layer's path: below the layer folder on disk, below
// the layer's source path in its states). `path` is the working-copy side.
asio::awaitable<ResetResult<void>> reset_path_to_target(WalkInputs inputs, path::VosselPath path,
                                                        path::VosselPath state_path);

// One layer's share of a reset: its paths on both sides, and its own
// repository (store partition, no filter, no probe) and states, which stand
// in for the run's in the walk of its paths.
struct LayerPathPair {
  path::VosselPath working;  // below the layer's target path
  path::VosselPath state;    // below the layer's source path
};
struct LayerResetPlan {
  config::Layer layer;  // as the layer list held it when the run began
  path::VosselPath mount;
  std::vector<LayerPathPair> paths;
  std::shared_ptr<const ResetRepository> repository;
  state::SharedState target;
  state::SharedState working;
  std::uint32_t working_block_count = 0;
};

// Adds "Failed resetting {an existing|a non-existent} path: {path}" to `failed`.
asio::awaitable<error_set::FileResetError> describe_failed_path_reset(
    std::shared_ptr<working_copy::FilesystemOperation> provider, path::VosselPath path, error_set::FileResetError failed);

// Resets `paths` in order, then each plan's paths with the plan's
// repository and states (after making room for a folder at its mount),
// stopping at the first failure.
asio::awaitable<ResetResult<void>> reset_listed_paths(const WalkInputs& inputs,
                                                      const std::vector<path::VosselPath>& paths,
                                                      const std::vector<LayerResetPlan>& layers = {});

// reset_listed_paths, then the deferred discards ("Discarding the dirty adds
// the reset dropped"). The walk's failure comes first. `inputs` (with its
// sending side of the file channel) is released before it returns.
asio::awaitable<ResetResult<void>> reset_working_copy_paths(WalkInputs inputs, std::vector<path::VosselPath> paths,
                                                            std::vector<LayerResetPlan> layers = {});

}  // namespace vossel::reset
