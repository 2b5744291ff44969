#pragma once
// The repository layer's view of the per-user global folders and shared
// stores: the external folder of an instance, the shared store a repository
// is configured to use (located and checked before use) and the repository's
// own configuration file. Where the global folders are and how shared stores
// and the global configuration are read and written is the configuration
// library's (config/global_paths.hpp, config/shared_store.hpp); nothing here
// is cached, every call reads afresh.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "vossel/config/call_settings.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/repository/instance_files.hpp"

namespace vossel::repository {

inline constexpr const char* kExternalFolderName = "external";
inline constexpr const char* kRepositoryConfigFileName = "config.toml";

// The global data folder + "external" + the id as 32 lowercase hex digits.
// A data folder that cannot be resolved carries "Missing global data directory".
asio::awaitable<RepositoryResult<std::filesystem::path>> global_external_dir(InstanceId id);

// The ".vossel" folder inside the instance's external folder.
asio::awaitable<RepositoryResult<std::filesystem::path>> external_repository_folder(InstanceId id);

// The store root a repository uses instead of its own: none when its
// configuration asks for no shared store (no `shared_store_to_use`, or its
// switch off); else the store folder of the configured shared store (its
// "shared_store" when anything stands there, else its "global_store"), after
// checking that the shared store belongs to the repository's remote.
// Failures: "no remote url"; `SharedStoreNotFound` naming the root (no store
// folder) or the store folder (its configuration cannot be loaded); "No
// shared store remote URL", "No repository remote URL", and "Loading the
// shared store for a repo with remote url \"{}\" but the shared store had the
// remote url \"{}\"" for a store of another remote.
asio::awaitable<RepositoryResult<std::optional<std::filesystem::path>>> shared_store_for_repository(
    config::RepositoryConfig config, config::CallSettings settings);

// The repository configuration in `file`; a missing file gives the default
// configuration. Failures carry "Failed to load config file".
asio::awaitable<RepositoryResult<config::RepositoryConfig>> load_repository_config(std::filesystem::path file);

// load_repository_config from bytes read already (read_config_bytes of `file`).
RepositoryResult<config::RepositoryConfig> repository_config_from_bytes(
    const std::filesystem::path& file, const config::ConfigResult<std::optional<std::string>>& bytes);

// load_repository_config of `folder`/"config.toml".
inline asio::awaitable<RepositoryResult<config::RepositoryConfig>> load_repository_config_in(
    const std::filesystem::path& folder) {
  return load_repository_config(folder / kRepositoryConfigFileName);
}

}  // namespace vossel::repository
