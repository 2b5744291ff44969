#pragma once
// Committing layers: repositories whose content sits at a target path of the
// working copy. The repository's `layer.toml` records, per layer, the
// current revision and the staged one; a commit turns the staged one into a
// revision of the layer's repository and records it as current.
//
// The configuration is rewritten through a temporary file and a rename (the
// configuration library's writer), once per layer, so a reader never sees a
// half-written file. In a dry run (the call context's `dry_run`) it is not
// written at all, nor is the layer's branch latest: the revision is made and
// the layer stays staged.
//
// A layer's states live in the repository's local store under the layer's
// repository id, and its branch records in the repository's mutable store
// under that id. The layer's state holds the layer's own tree: the working
// copy shows its source folder (its root when the layer has no source path)
// at the target path, and staging puts the changes made there below that
// folder. So the commit walks the layer's state from the source folder,
// reading the files from the layer's folder in the working copy, and
// rehashes it from its root; the target path only has to name a folder
// below the working copy's root. A staged change outside the source folder
// has no place in the working copy and refuses the commit. A staged layer
// state that was not moved onto the layer's current revision when it was
// stored is moved there before the commit.
//
// The layer's own ignore file (in its folder) and the built-in exclusions
// decide for its files, not the repository's rules; the modified-time
// records of the files the commit reads go to the repository's records at
// their working-copy paths, once the layer's revision is recorded
// (link_commit_working.hpp).
//
// The layer's branch is the "branch" entry of the staged layer state's
// metadata, else of its current state's; unreadable: all zero.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/revision_create.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

inline constexpr const char* kLayerLogTarget = "vossel_revision::layer";
inline constexpr const char* kInvalidLayerTargetPath = "Invalid layer target path";
inline constexpr const char* kInvalidSubpath = "Invalid subpath";
inline constexpr const char* kInvalidLayerSourcePath = "Invalid layer source path";
inline constexpr const char* kLayerSourceNotFound = "Failed to locate layer source base node";
inline constexpr const char* kOutsideLayerSource = "Path {} lies outside the layer source path {}";
inline constexpr const char* kLayerNothingToCommit = "Layer at {} had nothing to commit, clearing its staged state";

// Where the file at `layer_path` of the layer's repository lies in the
// working copy: the layer shows its source folder (the repository's root
// when `source_path` is empty) at its target path. Errors: a malformed
// target or source path ("Invalid layer target path", "Invalid layer source
// path"); a path outside the source folder, which the working copy does not
// show: `Internal` "Path {} lies outside the layer source path {}".
CommitOutcome<state::PathValue> layer_working_path(const config::Layer& layer, const state::PathValue& layer_path);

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

// The layer loop of the plain commit: every layer of `layers` (in their
// order) with staged changes becomes a revision of its repository, with
// `metadata` (the "message" entry replaced when `layer_messages` has one for
// its target path). A layer whose tree turns out unchanged is logged at error
// level and its staged value cleared; any other failure ends the loop.
// Errors: "Failed to deserialize layer state", "Failed to set layer commit
// message", "Invalid layer target path", `Internal` "Invalid subpath", "Failed
// to clear layer staged state", "Failed to store layer branch latest", "Failed
// to store layer configuration", and those of `create_commit_revision`.
asio::awaitable<CommitOutcome<void>> commit_staged_layers(repository::SharedRepository repository,
                                                          const std::vector<config::Layer>& layers,
                                                          const std::vector<std::uint8_t>& metadata,
                                                          std::shared_ptr<const CommitMessageTable> layer_messages,
                                                          std::optional<CommitPacing> pacing,
                                                          const CommitSteps& steps);

// The commit of the one layer whose target path is `request.layer`, with
// `message`. Gives the layer's new revision id. Errors: "Failed to load layer
// configuration", `NotALayer` with the path, `NothingStaged` (also when the
// tree is unchanged), "Failed to deserialize current revision anchor",
// `BranchAdvanced` without the force switch, the metadata's, those of the
// loop above.
asio::awaitable<CommitOutcome<state::Hash32>> commit_layer(repository::SharedRepository repository,
                                                           const CommitRequest& request, const std::string& message,
                                                           std::optional<CommitPacing> pacing,
                                                           const CommitSteps& steps);

}  // namespace vossel::commit
