/*
 * Reads and changes the stored list of layers and opens the repositories and states that its
 * entries name. Changes go through update_layer_config, which holds the file's lock from before
 * the load until the write has ended, so that two writers cannot overwrite each other's changes.
 * Readers load the file without taking that lock here. The opening functions take the repository
 * opener as a parameter and stop at the first error.
 */
#include "vossel/layer/layer_config.hpp"

#include <algorithm>
#include <memory>

#include "vossel/base/log_sink.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/path/reserved_names.hpp"
#include "vossel/state/metadata_addresses.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

// The length is deduced, so that repository ids and revision hashes can share this helper whatever
// their sizes.
template <std::size_t N>
std::string layer_hex(const std::array<std::uint8_t, N>& bytes) {
  return error_set::to_lower_hex(bytes.data(), bytes.size());
}

// Control characters escaped too: a path holding a line break must not
// split the log line that shows it.
std::string layer_quoted(std::string_view text) { return error_set::quote_debug_text(text); }

}  // namespace

// A staged revision counts as pending only when it is set and differs from the current one. A zero
// hash stands for nothing staged, and a staged hash equal to the current one leaves nothing to
// apply.
bool has_pending_staged(const Layer& layer) { return !state::is_zero_hash(layer.staged) && layer.staged != layer.current; }

// Repository and target path together identify a layer, so one repository may be mounted at
// several paths. The first match wins. The pointer refers into config.layers and may dangle once
// layers are added or removed.
const Layer* find_layer(const LayerConfig& config, const RepositoryId& repository, std::string_view target_path) {
  auto it = std::find_if(config.layers.begin(), config.layers.end(), [&](const Layer& l) {
    return l.repository == repository && l.target_path == target_path;
  });
  return it == config.layers.end() ? nullptr : &*it;
}

// Casting const away is valid because the caller's config is itself not const; the search lives in
// the const overload alone.
Layer* find_layer(LayerConfig& config, const RepositoryId& repository, std::string_view target_path) {
  return const_cast<Layer*>(find_layer(std::as_const(config), repository, target_path));
}

std::string debug_form(const Layer& layer) {
  return "Layer { target_path: " + layer_quoted(layer.target_path) + ", source_path: " + layer_quoted(layer.source_path) +
         ", repository: " + layer_hex(layer.repository) + ", metadata: " +
         (layer.metadata ? "Some(" + layer_quoted(*layer.metadata) + ")" : std::string("None")) +
         ", current: " + layer_hex(layer.current) + ", staged: " + layer_hex(layer.staged) + " }";
}

std::string debug_form(const LayerConfig& config) {
  std::string out = "LayerConfig { layers: [";
  for (std::size_t i = 0; i < config.layers.size(); ++i) out += (i ? ", " : "") + debug_form(config.layers[i]);
  return out + "] }";
}

// An empty folder is refused here, since joining a file name to it would give a path relative to
// the process's working directory.
LayerResult<std::filesystem::path> layer_toml_path(const std::filesystem::path& engine_folder) {
  if (engine_folder.empty())
    return std::unexpected(LayerError::make(error_set::InvalidArguments{std::string(path::kNoEngineFolderText)}));
  return config::layer_toml_path(engine_folder);
}

asio::awaitable<LayerResult<LayerConfig>> poll_load_layer_config(const std::filesystem::path& engine_folder) {
  auto path = layer_toml_path(engine_folder);
  if (!path) co_return std::unexpected(std::move(path).error().context("Failed to load configuration"));
  auto loaded = co_await config::load_layer_config(*path);
  if (!loaded) co_return std::unexpected(LayerError(std::move(loaded).error()));
  co_return std::move(*loaded);
}

// Runs lock, load, change and save in that order. Loading before the lock is held could base the
// change on a list that another writer is about to replace, and saving would then lose that
// writer's work. `change` edits the loaded copy in memory, so nothing reaches the disk until the
// save.
asio::awaitable<LayerResult<void>> update_layer_config(const std::filesystem::path& engine_folder,
                                                       std::function<LayerResult<void>(LayerConfig&)> change,
                                                       config::CallSettings settings) {
  auto path = layer_toml_path(engine_folder);
  if (!path) co_return std::unexpected(std::move(path).error());
  auto lock = co_await config::lock_config_file(*path);
  if (!lock) co_return std::unexpected(LayerError(std::move(lock).error().context("Failed to load configuration")));
  auto loaded = co_await config::load_layer_config(*path);
  if (!loaded) co_return std::unexpected(LayerError(std::move(loaded).error()));
  auto changed = change(*loaded);
  // A refused change returns before the save: the file stays as it was, and the lock is released
  // when the local goes out of scope.
  if (!changed) co_return changed;
  // The write holds the lock until it has ended, also when this caller stops
  // waiting first: another holder's save must not land before it.
  auto held = std::make_shared<config::ConfigLock>(std::move(*lock));
  auto saved = co_await config::save_layer_config(*path, *loaded, settings, held);
  held.reset();
  if (!saved) co_return std::unexpected(LayerError(std::move(saved).error()));
  co_return LayerResult<void>{};
}

// Records `staged` for one layer and leaves its current revision alone. An unknown layer gives
// LayerNotFound from inside the change, so the file is not written.
asio::awaitable<LayerResult<void>> store_layer_staged_revision(const std::filesystem::path& engine_folder,
                                                               std::string_view target_path,
                                                               const RepositoryId& repository, const Hash32& staged,
                                                               config::CallSettings settings) {
  std::string saved_form;
  const std::string target(target_path);
  auto updated = co_await update_layer_config(
      engine_folder,
      [&](LayerConfig& config) -> LayerResult<void> {
        Layer* layer = find_layer(config, repository, target);
        if (layer == nullptr) return std::unexpected(LayerError::make(error_set::LayerNotFound{}));
        layer->staged = staged;
        // The config is visible only inside this callback, so its text is taken here and logged
        // after the save has succeeded. The reference captures stay valid because the update is
        // awaited in this same frame.
        saved_form = debug_form(config);
        return {};
      },
      settings);
  if (!updated) co_return updated;
  VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, "Saved layer config: " + saved_form);
  co_return LayerResult<void>{};
}

// Returns the staged state when one is pending, otherwise the current one. The current state is
// opened in both cases, so failing to read it fails the call even with a staged revision.
asio::awaitable<LayerResult<LayerStates>> open_layer_states(const LayerRepositoryOpener& open, const Layer& layer) {
  auto repository = co_await open(layer.repository);
  if (!repository) co_return std::unexpected(std::move(repository).error());
  auto current = co_await state::open_state_header(*(*repository)->access, layer.current);
  if (!current) co_return std::unexpected(LayerError(std::move(current).error().context("Failed deserializing state")));
  if (!has_pending_staged(layer)) co_return LayerStates{*repository, *current};
  auto staged = co_await state::open_state_header(*(*repository)->access, layer.staged);
  if (!staged) co_return std::unexpected(LayerError(std::move(staged).error().context("Failed deserializing state")));
  co_return LayerStates{*repository, *staged};
}

asio::awaitable<LayerResult<OpenedLayer>> open_layer_repository(const LayerRepositoryOpener& open, const Layer& layer) {
  auto repository = co_await open(layer.repository);
  if (!repository) co_return std::unexpected(std::move(repository).error());
  co_return OpenedLayer{layer, *repository};
}

// The state's header holds the digest that addresses its metadata blob, so this takes one read
// from the store and no walk over the state's nodes.
asio::awaitable<LayerResult<std::vector<std::uint8_t>>> begin_read_state_metadata(state::State& state,
                                                                                  const state::StoreAccess& access) {
  auto blob = co_await state::read_metadata_blob(access, state::read_state_header_digest(state));
  if (!blob) co_return std::unexpected(LayerError(std::move(blob).error()));
  co_return std::move(*blob);
}

std::string debug_form(const CloneLayer& layer) {
  return "CloneLayer { repository: " + layer_quoted(layer.repository) + ", source_path: " +
         layer_quoted(layer.source_path) + ", mount_path: " + layer_quoted(layer.mount_path) + ", metadata: " +
         (layer.metadata ? "Some(" + std::to_string(*layer.metadata) + ")" : std::string("None")) + " }";
}

// Opens the configured layers one after another, in the order of the config. The first repository
// that fails to open ends the call, and those opened before it are not returned.
asio::awaitable<LayerResult<std::vector<OpenedLayer>>> resolve_layer_state(const std::filesystem::path& engine_folder,
                                                                           const LayerRepositoryOpener& open) {
  auto config = co_await poll_load_layer_config(engine_folder);
  if (!config) co_return std::unexpected(std::move(config).error());
  std::vector<OpenedLayer> out;
  for (const Layer& layer : config->layers) {
    auto opened = co_await open_layer_repository(open, layer);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    out.push_back(std::move(*opened));
  }
  co_return out;
}

}  // namespace vossel::layer
