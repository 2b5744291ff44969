#pragma once
// Which layer revision goes with a main-repository revision: the latest of
// the layer's branch (the branch with the main repository's branch id in the
// layer's repository), or, for a layer that names a metadata entry, the
// layer revision whose value for that entry equals the main revision's,
// searched newest first through both histories in batches of at most 100.
// During a revision sync every layer is resolved in turn and all layers must
// agree on the main revision they matched.
//
// A failed latest lookup fails the sync: a layer left at `current` while the
// sync reports success would show files of another revision than the one
// the caller asked for.
//
// Sequential; each candidate's metadata value is read at most once.

#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "vossel/layer/layer_config.hpp"

namespace vossel::layer {

inline constexpr const char* kSyncLogTarget = "vossel_revision::revision::sync";

// The execution context's history search settings: a limit of 0 means 1000.
struct LayerSearchSettings {
  std::uint32_t limit = 0;
  bool nearest = false;
  std::uint32_t effective_limit() const { return limit == 0 ? 1000 : limit; }
};

// The settings of the running call's execution context; the defaults for a
// task without one.
LayerSearchSettings layer_search_settings_from_context();

// The latest revision of `branch` in the layer repository: local head and
// remote latest compared by revision number (the remote wins a tie), both
// states read also when the two name the same revision. Both missing:
// "Failed to find latest revision for layer branch". Contexts:
// "connecting to the remote", "loading remote branch latest", "reading the
// local latest state", "reading the remote latest state".
asio::awaitable<LayerResult<Hash32>> load_layer_latest_states(const branch::RepositoryHandle& layer_repository,
                                                              const branch::BranchId& branch);

struct LayerMatch {
  Hash32 layer_revision{};
  Hash32 main_revision{};
};

// The layer revision whose metadata value for the layer's entry equals a
// main revision's (the given one, or with `nearest` an older one of its
// history). Without an entry name: `latest`, matched to `main_revision`.
// Exhausted histories or the limit: "Failed to find matching revision for
// link metadata".
asio::awaitable<LayerResult<LayerMatch>> match_layer_revision_by_metadata(
    const branch::RepositoryHandle& main, const branch::RepositoryHandle& layer_repository, const Layer& layer,
    const Hash32& main_revision, const Hash32& latest, const LayerSearchSettings& settings);
// The same with the settings of the running call's execution context.
asio::awaitable<LayerResult<LayerMatch>> match_layer_revision_by_metadata(
    const branch::RepositoryHandle& main, const branch::RepositoryHandle& layer_repository, const Layer& layer,
    const Hash32& main_revision, const Hash32& latest);

struct LayerRevisionChoice {
  Layer layer;
  branch::SharedRepository repository;
  Hash32 revision{};
};

struct LayerSyncResult {
  std::vector<LayerRevisionChoice> layers;  // configuration order
  std::optional<Hash32> diverged_main_revision;
};

// Resolves every layer of `layers` (resolve_layer_state's list) for
// `main_revision` on `branch`. An all-zero branch gives an empty result.
// Layers whose choice equals `current` are left out unless
// `include_unchanged`. Failures of a layer's latest lookup, of reading that
// latest's state ("Failed to deserialize state {hash}") or of its match
// carry "Failed to find a matching revision for a layer"; two layers matching
// different older main revisions: "Layers have diverging matching main
// repository revisions".
asio::awaitable<LayerResult<LayerSyncResult>> sync_layer_revisions(const branch::RepositoryHandle& main,
                                                                   const std::vector<OpenedLayer>& layers,
                                                                   const branch::BranchId& branch,
                                                                   const Hash32& main_revision, bool include_unchanged,
                                                                   const LayerSearchSettings& settings);
// The same with the settings of the running call's execution context, read
// again for each layer so that a change between layers holds for the next.
asio::awaitable<LayerResult<LayerSyncResult>> sync_layer_revisions(const branch::RepositoryHandle& main,
                                                                   const std::vector<OpenedLayer>& layers,
                                                                   const branch::BranchId& branch,
                                                                   const Hash32& main_revision, bool include_unchanged);

}  // namespace vossel::layer
