#include "vossel/switch/layer_switch.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_switch {
namespace {

constexpr std::string_view kLayerFrame = "Failed to switch branch in layer";


}  // namespace

asio::awaitable<SwitchResult<void>> switch_layer_branch(const repository::Repository& repository,
                                                        const LayerSwitchRequest& request) {
  (void)request;
  const SwitchSettings settings = SwitchSettings::current();
  const auto path = config::layer_toml_path(repository.engine_folder);
  auto loaded = co_await config::load_layer_config(path);
  if (!loaded) co_return std::unexpected(RepositoryError(std::move(loaded).error()).context(kLayerFrame));
  if (loaded->layers.empty()) co_return SwitchResult<void>{};

  for (std::size_t i = 0; i < loaded->layers.size(); ++i) {
    const config::Layer& layer = loaded->layers[i];
    if (is_none(layer.staged) || layer.staged == layer.current) continue;
    if (!settings.force)
      co_return std::unexpected(
          RepositoryError::internal("Layer has uncommitted staged changes, commit or use --force"));
    // The file is read again so that only this entry's staged revision changes.
    auto fresh = co_await config::load_layer_config(path);
    if (!fresh) co_return std::unexpected(RepositoryError(std::move(fresh).error()).context(kLayerFrame));
    auto entry = std::find_if(fresh->layers.begin(), fresh->layers.end(), [&](const config::Layer& candidate) {
      return candidate.repository == layer.repository && candidate.target_path == layer.target_path;
    });
    if (entry == fresh->layers.end())
      co_return std::unexpected(RepositoryError::internal("layer entry is gone from layer.toml").context(kLayerFrame));
    entry->staged = Hash32{};
    const config::CallSettings call_settings{settings.dry_run, {}};
    auto saved = co_await config::save_layer_config(path, *fresh, call_settings);
    if (!saved) co_return std::unexpected(RepositoryError(std::move(saved).error()).context(kLayerFrame));
    if (base::log_enabled(base::kLogInfo))
      base::emit_vossel_log_message(base::kLogInfo, kLayerLogTarget,
                                    "Saved layer config: " + fresh->to_toml().value_or(std::string()));
  }
  // The layer's repository cannot be opened here, so its branch cannot be
  // created nor its content moved: the switch fails rather than leave the
  // layer behind.
  co_return std::unexpected(RepositoryError::internal(std::string(kLayerFrame)));
}

}  // namespace vossel::branch_switch
