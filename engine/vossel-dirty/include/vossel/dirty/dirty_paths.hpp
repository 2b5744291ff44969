#pragma once
// Dirty path marking: after a commit, the abandonment of a merge, cherry-pick
// or revert, or the staged rebase of a sync, the staged state is rebuilt on
// another base and the working copy's changes must be marked on it again.
// The caller hands in the changed working-tree paths and the carry of the
// old staged state; the run re-applies the carry, marks each path against
// the current revision (in the repository and in every layer the paths
// reach), stores what changed and moves the staged anchor.
//
// Durability order: the repository's staged state and the layers' staged
// states are stored first; then the staged anchor; then the layers' staged
// records. A failure anywhere before the anchor leaves the old anchor in
// force and no layer record changed; a failure after it can only leave a
// layer record behind the anchor, never ahead of it.
//
// The steps that belong to the repository and instance code (anchors, layer
// configuration and states) are handed in as `DirtyRepository`.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/dirty/dirty_run.hpp"
#include "vossel/state/staged_anchor.hpp"

namespace vossel::dirty {

// The instance's current anchor: the revision state, its id, and the staged
// state when one exists.
struct CurrentAnchor {
  state::SharedState revision;
  state::Hash32 revision_id{};
  state::SharedState staged;  // null: none
};

// A layer's states, read through the layer repository's store access.
struct LayerStates {
  std::shared_ptr<const state::StoreAccess> access;
  bool write_access = false;
  state::SharedState current;
  state::SharedState staged;
};

struct DirtyRepository {
  std::shared_ptr<const DirtyWorkingCopy> working;
  std::shared_ptr<const state::StoreAccess> access;
  bool write_access = false;
  std::shared_ptr<state::StagedAnchorStore> anchors;
  // All four must be set.
  std::function<asio::awaitable<StateResult<CurrentAnchor>>()> load_current_anchor;
  std::function<asio::awaitable<StateResult<config::LayerConfig>>()> load_layer_config;
  std::function<asio::awaitable<StateResult<LayerStates>>(const config::Layer&)> resolve_layer_state;
  // Records `staged` as the layer's staged state (and saves the configuration).
  std::function<asio::awaitable<StateResult<void>>(std::size_t index, const config::Layer&, const state::Hash32& staged)>
      save_layer_staged_state;
  // The working copy's file-system operation around mark_dirty_paths (a
  // virtual file system freezes in between); unset: nothing to do.
  std::function<asio::awaitable<StateResult<void>>()> start_filesystem_operation;
  std::function<asio::awaitable<StateResult<void>>()> finish_filesystem_operation;
};

// apply_dirty_paths_to_staged_state inside one file-system operation of the
// working copy. A failed start marks nothing ("Failed to start filesystem
// operation"); the operation is finished whatever the run gave; a failed
// finish after a successful run is "Failed to finish filesystem operation",
// after a failed run it is dropped for the run's error.
asio::awaitable<StateResult<state::Hash32>> mark_dirty_paths(const DirtyRepository& repository,
                                                             std::vector<PathValue> paths,
                                                             const std::optional<DirtyCarry>& carry);

// The staged state's id after the run. Paths naming the engine folder are
// dropped first (event 132, logged). Errors: "Failed to deserialize revision
// state", "Failed to list layers", "Failed to serialize staged revision
// state", "Invalid layer target path {}", "Invalid layer source path {}",
// "Failed to deserialize layer state", "Failed to serialize layer staged
// revision state", "Failed to serialize staged anchor", "Failed to store
// layer staged state", "dirty requires write access", and those of the carry
// and the runs.
asio::awaitable<StateResult<state::Hash32>> apply_dirty_paths_to_staged_state(const DirtyRepository& repository,
                                                                              std::vector<PathValue> paths,
                                                                              const std::optional<DirtyCarry>& carry);

// One run over `marked` against `revision`, below `scope`, leaving
// `layer_targets` alone. Stores the state when something was dirtied and
// gives its id, else the id it had.
struct DirtyStateTarget {
  std::shared_ptr<const state::StoreAccess> access;
  bool write_access = false;
  state::SharedState marked;
  state::SharedState revision;
};
asio::awaitable<StateResult<state::Hash32>> dirty_paths_in_state(std::shared_ptr<const DirtyWorkingCopy> working,
                                                                 const DirtyStateTarget& target,
                                                                 const std::vector<PathValue>& paths,
                                                                 const PathValue& scope,
                                                                 std::vector<std::string> layer_targets,
                                                                 bool compare_first);

// One run over a layer's state: `paths` are paths of the layer's tree
// (those outside `source_path` are left alone: the working copy does not
// show them); each is read from the working copy below `target_path`, where
// the layer shows its source folder. Stores the state when something was
// dirtied and gives its id, else the id it had.
asio::awaitable<StateResult<state::Hash32>> dirty_layer_paths_in_state(std::shared_ptr<const DirtyWorkingCopy> working,
                                                                       const DirtyStateTarget& target,
                                                                       const std::vector<PathValue>& paths,
                                                                       const PathValue& target_path,
                                                                       const PathValue& source_path);

// The run's steps without the store: marks every path, settles linked runs
// and reports unmarkable paths. `working_paths[i]` is how the working copy
// names `paths[i]` (the same path outside layers).
asio::awaitable<StateResult<std::shared_ptr<DirtyRun>>> run_dirty_paths(
    std::shared_ptr<const DirtyWorkingCopy> working, const DirtyStateTarget& target,
    const std::vector<PathValue>& paths, const std::vector<PathValue>& working_paths, const PathValue& scope,
    std::vector<std::string> layer_targets, bool compare_first);

struct LayerPaths {
  std::size_t layer = 0;
  std::vector<PathValue> paths;  // relative to the layer's target path
};
struct SplitPaths {
  std::vector<PathValue> own;
  std::vector<LayerPaths> layers;  // in layer order, only layers that receive paths
};
SplitPaths split_paths_by_layer(const std::vector<PathValue>& paths, const std::vector<config::Layer>& layers);

// Bases the state on `id` and requires write access ("Marking dirty requires
// write access").
StateResult<void> prepare_state_for_dirty_store(state::State& state, bool write_access, const state::Hash32& id);

// Logs the run's unmarkable paths once, at the error level.
void report_unmarkable_paths(const DirtyRun& run);

// Stores the linked states a run changed and re-pins their links, innermost
// first ("dirty requires write access", "Failed to update link pin").
asio::awaitable<StateResult<void>> settle_linked_dirty_runs(DirtyRunContext& context);

}  // namespace vossel::dirty
