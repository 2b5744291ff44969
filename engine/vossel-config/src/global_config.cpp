#include "vossel/config/global_config.hpp"

#include <array>
#include <map>

#include "vossel/config/global_paths.hpp"
#include "vossel/config/remote_names.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

namespace fs = std::filesystem;

asio::awaitable<ConfigResult<GlobalConfig>> load_global_config() {
  auto path = co_await resolve_global_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  auto config = co_await load_config_file<GlobalConfig>(*path);
  if (!config) co_return std::unexpected(std::move(config).error().context("Loading global config"));
  normalize_default_shared_store_keys(*config);
  co_return std::move(*config);
}

asio::awaitable<ConfigResult<LockedConfig<GlobalConfig>>> load_global_config_for_update() {
  auto path = co_await resolve_global_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  auto locked = co_await load_config_file_locked<GlobalConfig>(*path);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  normalize_default_shared_store_keys(locked->record);
  co_return std::move(*locked);
}

asio::awaitable<ConfigResult<void>> save_global_config(GlobalConfig config, ConfigLock lock) {
  auto path = co_await resolve_global_path();
  if (!path) {
    lock.release();
    co_return std::unexpected(std::move(path).error());
  }
  auto saved = co_await save_config_file_locked(*path, std::move(config), std::move(lock));
  co_return saved;
}

void normalize_default_shared_store_keys(GlobalConfig& config) {
  decltype(config.default_shared_stores) rekeyed;
  for (auto& [stored_key, value] : config.default_shared_stores) rekeyed.try_emplace(shared_store_url_key(stored_key), std::move(value));
  config.default_shared_stores = std::move(rekeyed);
}

ConfigResult<void> set_default_shared_store(GlobalConfig& config, std::string_view remote_url, const fs::path& path) {
  if (!error_set::is_valid_utf8(path.native())) return std::unexpected(ConfigError::internal("bad path"));
  config.default_shared_stores[shared_store_url_key(remote_url)].path_to_store = path.native();
  return {};
}

asio::awaitable<ConfigResult<fs::path>> default_shared_store_location(std::string remote_url) {
  auto folder = remote_folder_name(remote_url);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  auto legacy = legacy_remote_folder_name(remote_url);
  if (!legacy) co_return std::unexpected(std::move(legacy).error());
  auto data = co_await resolve_global_data_dir();
  if (!data) co_return std::unexpected(std::move(data).error());
  const std::array<fs::path, 3> candidates{*data / "shared_store" / *folder, *data / *folder, *data / *legacy};
  for (const fs::path& candidate : candidates) {
    auto found = co_await io::io_driver_metadata(io::default_io_driver(), candidate);
    if (found) co_return candidate;
  }
  co_return candidates.front();
}

asio::awaitable<ConfigResult<fs::path>> lookup_default_shared_store(GlobalConfig config,
                                                                             std::string remote_url,
                                                                             CallSettings settings) {
  if (auto entry = config.default_shared_stores.find(shared_store_url_key(remote_url));
      entry != config.default_shared_stores.end()) {
    auto absolute = absolutize_path(entry->second.path_to_store, settings);
    // The cause (no working directory) says nothing about the entry; the
    // entry is what is wrong to the caller.
    if (!absolute) co_return std::unexpected(ConfigError::internal("bad path"));
    co_return std::move(*absolute);
  }
  co_return co_await default_shared_store_location(std::move(remote_url));
}

}  // namespace vossel::config
