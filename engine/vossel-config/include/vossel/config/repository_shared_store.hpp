#pragma once
// Choosing, and when needed creating, the shared store a repository keeps its
// content in, and saving the repository's own `config.toml`.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "vossel/config/call_settings.hpp"
#include "vossel/config/config_error.hpp"
#include "vossel/config/shared_store.hpp"
#include "vossel/config/config_record.hpp"

namespace vossel::config {


// The shared-store folder of a repository: the explicit `shared_store_path`
// made absolute joined with the remote's folder name, else the remote's
// default from the global configuration. Fails with "no remote url" without
// `remote_url` (after the folder was made absolute or the global
// configuration loaded: their failures come first), and with `InvalidPath`
// for a remote that gives no safe folder name.
asio::awaitable<ConfigResult<std::filesystem::path>> resolve_shared_store_path(
    SharedStoreToUseConfig shared_store_to_use, std::optional<std::string> remote_url, CallSettings settings);

// Makes sure the shared store that `config` asks for exists: nothing when it
// asks for none or its root is ready; else, under the global configuration
// lock, moves a store of the same remote from the older single-store layout
// (the folder's parent) into place or creates a new one, and then remembers
// an automatically chosen folder as the remote's default. A dry run (of
// `settings` or of the current execution context) refuses to create
// ("--dry-run would create a shared store at ...").
asio::awaitable<ConfigResult<void>> prepare_repository_shared_store(RepositoryConfig config,
                                                                    SharedStoreBackend& backend,
                                                                    CallSettings settings);

// Saves the repository's `config.toml`; failures carry "Failed to save config file".
asio::awaitable<ConfigResult<void>> save_repository_config(std::filesystem::path path, RepositoryConfig config);

}  // namespace vossel::config
