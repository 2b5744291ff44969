#pragma once
// A repository's layer list, `layer.toml` in its engine folder. Neither
// operation takes the configuration lock.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "vossel/config/call_settings.hpp"
#include "vossel/config/config_error.hpp"
#include "vossel/config/config_record.hpp"

namespace vossel::config {


// `engine_folder`/"layer.toml", unchecked: an empty folder names a file of
// the current directory. Callers that hold a repository use the checked forms.
std::filesystem::path layer_toml_path(const std::filesystem::path& engine_folder);

// As `layer_toml_path`; an empty `engine_folder` (the repository context has
// none) is an internal error `path::kNoEngineFolderText`, as the engine
// folder's other users report it.
ConfigResult<std::filesystem::path> checked_layer_toml_path(const std::filesystem::path& engine_folder);

// `load_layer_config` of the checked path of `engine_folder`; the path's
// failure carries "Failed to load configuration" as well.
asio::awaitable<ConfigResult<LayerConfig>> load_engine_layer_config(std::filesystem::path engine_folder);

// The layer list; empty when the file is missing. Failures carry
// "Failed to load configuration".
asio::awaitable<ConfigResult<LayerConfig>> load_layer_config(std::filesystem::path path);

// Replaces the file (temporary file and rename); a dry run (`settings.dry_run`
// or the current execution context's `dry_run`) writes nothing and succeeds.
// Failures carry "Failed to save configuration". `held` (the caller's lock)
// is kept until the write itself has ended.
asio::awaitable<ConfigResult<void>> save_layer_config(std::filesystem::path path, LayerConfig config,
                                                      CallSettings settings,
                                                      std::shared_ptr<void> held = {});

}  // namespace vossel::config
