#pragma once
// A repository's layers as the layer code uses them: the records of
// "layer.toml" (config::Layer, config::LayerConfig), their lookups and debug
// forms, recording a layer's new staged state, and opening the states a
// layer shows.
//
// A layer is identified by (repository id, target path), compared byte for
// byte, first match in list order. It holds staged changes when `staged` is
// not all zero and differs from `current`.
//
// Lock: `store_layer_staged_revision` holds the file's configuration lock
// (config_file.hpp) from its read to the end of its write, so two writers
// in this or another process never lose each other's change; loads take no
// lock. Writes go through a temporary file renamed over "layer.toml".

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/branch/branch_records.hpp"
#include "vossel/config/call_settings.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/state/state.hpp"

namespace vossel::layer {

using config::Layer;
using config::LayerConfig;
using LayerError = branch::BranchError;
template <class T>
using LayerResult = std::expected<T, LayerError>;
using state::Hash32;
using state::RepositoryId;

inline constexpr const char* kLayerLogTarget = "vossel_revision::layer";

bool has_pending_staged(const Layer& layer);

// The first layer with this repository id and target path; none otherwise.
const Layer* find_layer(const LayerConfig& config, const RepositoryId& repository, std::string_view target_path);
Layer* find_layer(LayerConfig& config, const RepositoryId& repository, std::string_view target_path);

// `Layer { target_path: "art", source_path: "", repository: <hex>, metadata:
// Some("build"), current: <hex>, staged: <hex> }` and `LayerConfig { layers:
// [...] }`, as log lines show them.
std::string debug_form(const Layer& layer);
std::string debug_form(const LayerConfig& config);

// "layer.toml" in `engine_folder`; an empty folder (the repository context
// has none) is `InvalidArguments` "repository context has no dot vossel path".
LayerResult<std::filesystem::path> layer_toml_path(const std::filesystem::path& engine_folder);

// The configuration, read anew on each call (nothing cached); a missing file
// has no layers. Failures carry "Failed to load configuration".
asio::awaitable<LayerResult<LayerConfig>> poll_load_layer_config(const std::filesystem::path& engine_folder);

// Sets `staged` of the first matching layer (all zero clears it) and saves
// the whole configuration; no such layer is `LayerNotFound` and nothing is
// written. A dry run writes nothing and succeeds. On success: debug "Saved
// layer config: {debug form}".
asio::awaitable<LayerResult<void>> store_layer_staged_revision(const std::filesystem::path& engine_folder,
                                                               std::string_view target_path,
                                                               const RepositoryId& repository, const Hash32& staged,
                                                               config::CallSettings settings);

// Applies `change` to the configuration under the configuration lock and
// saves it (nothing when `change` fails or the call is a dry run). The lock
// is released whatever happens.
asio::awaitable<LayerResult<void>> update_layer_config(const std::filesystem::path& engine_folder,
                                                       std::function<LayerResult<void>(LayerConfig&)> change,
                                                       config::CallSettings settings);

// Opens a layer's repository by its id (through the main repository's
// stores and remote connection).
using LayerRepositoryOpener =
    std::function<asio::awaitable<LayerResult<branch::SharedRepository>>(const RepositoryId&)>;

struct OpenedLayer {
  Layer layer;
  branch::SharedRepository repository;
};

struct LayerStates {
  branch::SharedRepository repository;
  state::SharedState state;  // the staged state when the layer has one pending, else `current`
};

// Opens the layer's repository and the state it shows; a state that cannot
// be opened carries "Failed deserializing state".
asio::awaitable<LayerResult<LayerStates>> open_layer_states(const LayerRepositoryOpener& open, const Layer& layer);

// The layer with its repository handle.
asio::awaitable<LayerResult<OpenedLayer>> open_layer_repository(const LayerRepositoryOpener& open, const Layer& layer);

// The metadata blob of a state: the header's metadata address read as a
// checked metadata blob (empty for the all-zero address).
asio::awaitable<LayerResult<std::vector<std::uint8_t>>> begin_read_state_metadata(state::State& state,
                                                                                  const state::StoreAccess& access);

// The layer request a clone carries, and its debug form `CloneLayer {
// repository: "..", source_path: "..", mount_path: "..", metadata: Some(3) }`.
struct CloneLayer {
  std::string repository;
  std::string source_path;
  std::string mount_path;
  std::optional<std::uint16_t> metadata;
};
std::string debug_form(const CloneLayer& layer);

// Every configured layer with its repository, in configuration order.
asio::awaitable<LayerResult<std::vector<OpenedLayer>>> resolve_layer_state(const std::filesystem::path& engine_folder,
                                                                           const LayerRepositoryOpener& open);

}  // namespace vossel::layer
