#include <algorithm>
#include <memory>

#include "vossel/branch/same_store_handle.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/layer/layer_revisions.hpp"
#include "vossel/sync/sync_services.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::sync {

namespace {

// A layer repository shares the main repository's stores (its records are
// kept under its own id) and reaches the same server, which is asked with
// the layer's id.
layer::LayerRepositoryOpener layer_repository_opener(const branch::RepositoryHandle& main) {
  return [&main](const state::RepositoryId& id) -> asio::awaitable<layer::LayerResult<branch::SharedRepository>> {
    co_return branch::handle_in_same_stores(main, id);
  };
}

}  // namespace

asio::awaitable<SyncResult<LayerMatch>> match_layers_for_sync(const repository::Repository& repository,
                                                              const branch::RepositoryHandle& main,
                                                              const state::State& current,
                                                              const BranchId& record_branch, const Hash32& target,
                                                              bool include_unchanged) {
  (void)current;  // the layers' own records say where each one stands
  LayerMatch match;
  if (repository.engine_folder.empty()) co_return match;  // no "layer.toml" to read
  // Layer revisions are kept per branch: on no branch there is nothing to
  // match, and an unreadable "layer.toml" must not stop the sync.
  if (std::all_of(record_branch.begin(), record_branch.end(), [](std::uint8_t b) { return b == 0; })) co_return match;
  auto opened = co_await layer::resolve_layer_state(repository.engine_folder, layer_repository_opener(main));
  if (!opened) co_return std::unexpected(SyncError(std::move(opened).error()));
  if (opened->empty()) co_return match;
  auto chosen = co_await layer::sync_layer_revisions(main, *opened, record_branch, target, include_unchanged);
  if (!chosen) co_return std::unexpected(SyncError(std::move(chosen).error()));
  for (layer::LayerRevisionChoice& choice : chosen->layers)
    match.layers.push_back(LayerSyncEntry{std::move(choice.layer), choice.repository->access, choice.revision});
  match.target = chosen->diverged_main_revision;
  co_return match;
}

}  // namespace vossel::sync
