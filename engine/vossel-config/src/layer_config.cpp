#include "vossel/config/layer_config.hpp"

#include "vossel/config/config_file.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

std::filesystem::path layer_toml_path(const std::filesystem::path& engine_folder) {
  return engine_folder / "layer.toml";
}

asio::awaitable<ConfigResult<LayerConfig>> load_layer_config(std::filesystem::path path) {
  auto config = co_await load_config_file<LayerConfig>(std::move(path));
  if (!config) co_return std::unexpected(std::move(config).error().context("Failed to load configuration"));
  co_return std::move(*config);
}

asio::awaitable<ConfigResult<void>> save_layer_config(std::filesystem::path path, LayerConfig config,
                                                      CallSettings settings) {
  // A caller that leaves the settings at their defaults still runs inside
  // its call's context, whose dry run must hold here too.
  const auto context = storage::try_current_execution_context();
  if (settings.dry_run || (context && context->dry_run)) co_return ConfigResult<void>{};
  auto saved = co_await save_config_file(std::move(path), config);
  if (!saved) co_return std::unexpected(std::move(saved).error().context("Failed to save configuration"));
  co_return ConfigResult<void>{};
}

}  // namespace vossel::config
