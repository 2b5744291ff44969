#pragma once
// The per-user global configuration (`config.toml` in the global
// configuration folder, global_paths.hpp): the default shared store of each
// remote and the service and sign-in settings. Not cached: every caller loads
// the file anew. Updates are serialised across processes by the file's
// configuration lock, held from `load_global_config_for_update` to the end of
// `save_global_config`.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string_view>

#include "vossel/config/call_settings.hpp"
#include "vossel/config/config_error.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/config/config_record.hpp"

namespace vossel::config {


// The global configuration without a lock; defaults when the file is missing
// (only the folder is created). Load failures carry "Loading global config".
asio::awaitable<ConfigResult<GlobalConfig>> load_global_config();

// The global configuration with its configuration lock held; the caller ends
// the update with save_global_config (or drops the lock, changing nothing).
asio::awaitable<ConfigResult<LockedConfig<GlobalConfig>>> load_global_config_for_update();

// Writes `config` and releases `lock` whatever the outcome; failures carry
// "saving global config".
asio::awaitable<ConfigResult<void>> save_global_config(GlobalConfig config, ConfigLock lock);

// Keys `default_shared_stores` by remote key; of two stored keys with one
// remote key, the one first in key order stays.
void normalize_default_shared_store_keys(GlobalConfig& config);

// Sets the shared-store folder of `remote_url`'s entry, creating the entry
// with defaults when absent. A path that is not UTF-8 fails with "bad path".
ConfigResult<void> set_default_shared_store(GlobalConfig& config, std::string_view remote_url,
                                            const std::filesystem::path& path);

// The shared-store folder of `remote_url`: its entry's `path_to_store` made
// absolute, else `default_shared_store_location`. An entry that cannot be
// made absolute fails with "bad path" alone, without the cause.
asio::awaitable<ConfigResult<std::filesystem::path>> lookup_default_shared_store(
    GlobalConfig config, std::string remote_url, CallSettings settings);

// The folder used for `remote_url` without an entry: the first existing of
// data/"shared_store"/<remote folder>, data/<remote folder> and
// data/<legacy remote folder>, else the first of them (data: the global data
// folder). The later two are only ever found, never made.
asio::awaitable<ConfigResult<std::filesystem::path>> default_shared_store_location(std::string remote_url);

}  // namespace vossel::config
