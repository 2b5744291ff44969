#pragma once
// Carrying a staged state onto another revision. A staged state holds every
// node of the revision it was built on; based on another revision as it
// stands, a commit would record that revision's files. The carry marks the
// paths it holds as changed again on the new revision's state, read from the
// working copy as it is, and the staged anchor then names that state (or
// nothing when no path was carried). The old anchor stays until the carry
// has succeeded.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/config/config_record.hpp"
#include "vossel/dirty/dirty_run.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/staged_rebase.hpp"

namespace vossel::dirty {

// What a carry needs of a repository; every field must be set.
struct StagedCarryRepository {
  std::shared_ptr<const state::StoreAccess> access;
  std::shared_ptr<const DirtyWorkingCopy> working;  // inside the caller's file-system operation
  state::LinkOpener open_link;
  std::function<asio::awaitable<StateResult<config::LayerConfig>>()> load_layer_config;
};

// The rebase context whose marking step marks the carried paths on the
// target from the working copy (paths inside layers are left to the layers'
// own staged states).
state::StagedRebaseContext working_copy_rebase_context(const StagedCarryRepository& repository);

// Whether `staged` was built on another revision than `current`: its parent
// is not `current`, and it is neither a merge whose other parent is
// `current` nor a cherry-pick or revert.
bool staged_state_is_stale(const state::State& staged, const state::Hash32& current);

// Carries the state the anchor names onto `target` and moves the anchor
// (state::rebase_staged_dirty_paths); the new staged state's address, none
// when nothing is staged any more. Errors of the rebase pass unchanged.
asio::awaitable<StateResult<std::optional<state::Hash32>>> carry_staged_state(const StagedCarryRepository& repository,
                                                                              state::StagedAnchorStore& anchors,
                                                                              const state::Hash32& target);

// The same for a layer: `repository` is the layer repository's (its layer
// configuration is never read), `anchors` its staged record, and the paths
// of the layer's tree below `source_path` are read from the working copy
// below `target_path`. The old record stays until the carry has succeeded.
asio::awaitable<StateResult<std::optional<state::Hash32>>> carry_layer_staged_state(
    const StagedCarryRepository& repository, const PathValue& target_path, const PathValue& source_path,
    state::StagedAnchorStore& anchors, const state::Hash32& target);

}  // namespace vossel::dirty
