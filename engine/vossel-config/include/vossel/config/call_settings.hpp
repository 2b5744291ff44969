#pragma once
// The switches of the engine call that a configuration operation runs for,
// as its caller passes them. The call's execution context carries a dry run
// of its own; save_layer_config and load_shared_store_config honour either.

#include <filesystem>
#include <optional>

#include "vossel/config/config_error.hpp"

namespace vossel::config {

struct CallSettings {
  // Configuration writers skip their writes and no shared store is created.
  bool dry_run = false;
  // Relative paths of the call are resolved against this folder; the
  // process's current folder when absent.
  std::optional<std::filesystem::path> working_directory;
};

// `path` unchanged when it starts with "/", else joined onto the call's
// working directory (or the process's current folder). Fails only when the
// current folder cannot be read ("getting the current working directory").
ConfigResult<std::filesystem::path> absolutize_path(const std::filesystem::path& path,
                                                    const CallSettings& settings);

}  // namespace vossel::config
