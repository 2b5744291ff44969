// The layer helpers shared by both layer commit routes: the staged-changes
// rule, the target node and the configuration record.

#include <memory>
#include <string>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/layer_commit.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

// Builds the one-line text that the save writes to the log, such as "[libs/a current 12ab staged
// 0000, libs/b current 34cd staged 0000]" with the hashes shortened here; a configuration without
// layers gives "[]".
std::string layer_list_text(const config::LayerConfig& config) {
  std::string out = "[";
  for (const auto& layer : config.layers) {
    // The opening bracket alone has size 1, so the separator starts with the second layer.
    if (out.size() > 1) out += ", ";
    out += layer.target_path + " current " + error_set::to_lower_hex(layer.current.data(), layer.current.size()) +
           " staged " + error_set::to_lower_hex(layer.staged.data(), layer.staged.size());
  }
  return out + "]";
}

}  // namespace

// A zero staged hash means nothing is staged, and force cannot override that; force only lets a
// staged revision equal to the current one count as a change.
bool layer_has_staged_changes(const config::Layer& layer, bool force) {
  if (state::is_zero_hash(layer.staged)) return false;
  return force || layer.staged != layer.current;
}

asio::awaitable<CommitOutcome<state::NodeId>> resolve_layer_target_path(const config::Layer& layer,
                                                                       state::State& state,
                                                                       const state::StoreAccess& access) {
  auto parsed = path::parse_repo_relative_path(layer.target_path);
  if (!parsed) co_return std::unexpected(CommitError(std::move(parsed).error()).context(kInvalidLayerTargetPath));
  // Links are not crossed: a target below a link lies in another state.
  auto found = co_await state::find_node_by_path(state, access, path::path_ref_as_str(*parsed), state::LinkOpener{});
  // A failed lookup and a lookup that ends on no node are reported alike, without the lookup's own
  // error.
  if (!found || state::is_no_node(found->node)) co_return std::unexpected(CommitError::internal(kInvalidSubpath));
  const state_data::StateSnapshot snapshot{found->node, found->repository, found->state};
  // Only the node id goes back to the caller, without the repository and state it was found in, so
  // a snapshot that fails the check against `state` must be refused here.
  if (state_data::state_snapshot_is_stale(snapshot, access, state))
    co_return std::unexpected(CommitError::internal("Not supported"));
  co_return found->node;
}

asio::awaitable<CommitOutcome<void>> save_layer_config(const repository::Repository& repository,
                                                      const state::RepositoryId& layer_repository,
                                                      std::string_view target_path, const state::Hash32& current,
                                                      std::optional<state::Hash32> staged) {
  const auto file = config::checked_layer_toml_path(repository.engine_folder);
  if (!file) co_return std::unexpected(CommitError(file.error()));
  // Held from the load to the end of the write: another writer's change in
  // between (a staged revision of another layer, say) must not be lost.
  auto lock = co_await config::lock_config_file(*file);
  if (!lock) co_return std::unexpected(CommitError(std::move(lock).error().context("Failed to load configuration")));
  auto loaded = co_await config::load_layer_config(*file);
  if (!loaded) co_return std::unexpected(CommitError(std::move(loaded).error()));
  // Points into loaded->layers, so it must not be used once *loaded is moved into the save.
  config::Layer* match = nullptr;
  for (auto& layer : loaded->layers)
    if (layer.repository == layer_repository && layer.target_path == target_path) {
      match = &layer;  // the first, as every other layer lookup takes
      break;
    }
  if (!match) co_return std::unexpected(CommitError::make(error_set::LayerNotFound{}));
  match->current = current;
  // Without a value the staged hash on file stays; a zero hash passed in clears it, as
  // layer_has_staged_changes reads zero as nothing staged.
  if (staged) match->staged = *staged;
  config::CallSettings settings;
  if (auto context = storage::try_current_execution_context()) settings.dry_run = context->dry_run;
  // Taken after the edit and before *loaded is moved away, so the log shows the values that were
  // saved.
  const std::string listed = layer_list_text(*loaded);
  // Shared ownership lets the save hold the lock as well; it lives until the last holder lets go,
  // and the reset below drops this function's share.
  auto held = std::make_shared<config::ConfigLock>(std::move(*lock));
  auto saved = co_await config::save_layer_config(*file, std::move(*loaded), settings, held);
  held.reset();
  if (!saved) co_return std::unexpected(CommitError(std::move(saved).error()));
  VOSSEL_LOG(base::kLogInfo, kLayerLogTarget, "Saved layer config: " + listed);
  co_return CommitOutcome<void>{};
}

}  // namespace vossel::commit
