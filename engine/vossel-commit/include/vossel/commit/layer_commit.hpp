#pragma once
// Committing layers: repositories whose content sits at a target path of the
// working copy. The repository's `layer.toml` records, per layer, the
// current revision and the staged one; a commit turns the staged one into a
// revision of the layer's repository and records it as current.
//
// The configuration is rewritten through a temporary file and a rename (the
// configuration library's writer), once per layer, so a reader never sees a
// half-written file. In a dry run (the call context's `dry_run`) it is not
// written at all.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "vossel/commit/revision_create.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

inline constexpr const char* kLayerLogTarget = "vossel_revision::layer";
inline constexpr const char* kInvalidLayerTargetPath = "Invalid layer target path";
inline constexpr const char* kInvalidSubpath = "Invalid subpath";

// A layer has staged changes when its staged id is set and differs from its
// current id; with `force`, a set staged id is enough.
bool layer_has_staged_changes(const config::Layer& layer, bool force);

// The node of `state` at the layer's target path: the root of the layer's
// revision. Errors: a malformed path with the context "Invalid layer target
// path"; no node there, the root, or no valid node: `Internal` "Invalid
// subpath"; a node reached through a link of `state` (it belongs to another
// state): `Internal` "Not supported".
asio::awaitable<CommitOutcome<state::NodeId>> resolve_layer_target_path(const config::Layer& layer,
                                                                       state::State& state,
                                                                       const state::StoreAccess& access);

// Records `current` (and `staged`, when given) for the layer with this
// repository id and target path. Errors: the configuration's load and save
// failures; `LayerNotFound` when no layer matches (also for an empty
// configuration). Clearing a layer's staged value passes its unchanged
// current id and an all-zero `staged`.
asio::awaitable<CommitOutcome<void>> save_layer_config(const repository::Repository& repository,
                                                      const state::RepositoryId& layer_repository,
                                                      std::string_view target_path, const state::Hash32& current,
                                                      std::optional<state::Hash32> staged);

}  // namespace vossel::commit
