#include "vossel/config/layer_config.hpp"

#include "vossel/config/config_file.hpp"
#include "vossel/path/reserved_names.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

std::filesystem::path layer_toml_path(const std::filesystem::path& engine_folder) {
  return engine_folder / "layer.toml";
}

ConfigResult<std::filesystem::path> checked_layer_toml_path(const std::filesystem::path& engine_folder) {
  if (engine_folder.empty())
    return std::unexpected(ConfigError::internal(std::string(path::kNoEngineFolderText)));
  return layer_toml_path(engine_folder);
}

asio::awaitable<ConfigResult<LayerConfig>> load_engine_layer_config(std::filesystem::path engine_folder) {
  auto path = checked_layer_toml_path(engine_folder);
  if (!path) co_return std::unexpected(std::move(path).error().context("Failed to load configuration"));
  co_return co_await load_layer_config(std::move(*path));
}

asio::awaitable<ConfigResult<LayerConfig>> load_layer_config(std::filesystem::path path) {
  auto config = co_await load_config_file<LayerConfig>(std::move(path));
  if (!config) co_return std::unexpected(std::move(config).error().context("Failed to load configuration"));
  co_return std::move(*config);
}

asio::awaitable<ConfigResult<void>> save_layer_config(std::filesystem::path path, LayerConfig config,
                                                      CallSettings settings, std::shared_ptr<void> held) {
  // A caller that leaves the settings at their defaults still runs inside
  // its call's context, whose dry run must hold here too.
  const auto context = storage::try_current_execution_context();
  if (settings.dry_run || (context && context->dry_run)) co_return ConfigResult<void>{};
  auto saved = co_await save_config_file(std::move(path), config, std::move(held));
  if (!saved) co_return std::unexpected(std::move(saved).error().context("Failed to save configuration"));
  co_return ConfigResult<void>{};
}

}  // namespace vossel::config
