#pragma once
// Where the engine's per-user files live. The engine's global folder is the
// folder named by VOSSEL_GLOBAL_PATH, with the subfolders `config` and `data`;
// without it, the per-user folders of the platform: on Linux
// $XDG_CONFIG_HOME/vossel and $XDG_DATA_HOME/vossel (~/.config/vossel and
// ~/.local/share/vossel when those are unset or not absolute).
//
// The environment is read on every call, never cached.

#include <asio/awaitable.hpp>
#include <filesystem>

#include "vossel/config/config_error.hpp"

namespace vossel::config {

inline constexpr const char* kGlobalPathVariable = "VOSSEL_GLOBAL_PATH";
inline constexpr const char* kEngineFolderName = "vossel";

// The global configuration file, "config.toml" in the global configuration
// folder, which is created with its parents when nothing stands at its path
// (an entry of any kind counts as present). Fails with "project directory not
// found" when no folder can be determined, and with "creating global config
// dir {folder}" when it cannot be created.
asio::awaitable<ConfigResult<std::filesystem::path>> resolve_global_path();

// The global data folder, created when missing; the same failures, with the
// same text "creating global config dir {folder}".
asio::awaitable<ConfigResult<std::filesystem::path>> resolve_global_data_dir();

// "registry.toml" in the folder "stores" of the global data folder (that
// folder is not created here). Fails with "Unable to get global data dir".
asio::awaitable<ConfigResult<std::filesystem::path>> shared_store_registry_path();

}  // namespace vossel::config
