#pragma once
// The engine's per-user folders: one identity for the whole engine (the
// global configuration and data folder, the token store, caches). The
// project is qualifier "com", organisation "brannock", application
// "vossel" (qualified name "com.brannock.vossel"); on Linux the folders are
// the XDG base folders with the application name below them:
//   configuration, local configuration, preferences: $XDG_CONFIG_HOME/vossel
//   data, local data:                                $XDG_DATA_HOME/vossel
//   cache:                                           $XDG_CACHE_HOME/vossel
//   state:                                           $XDG_STATE_HOME/vossel
//   runtime:                                         $XDG_RUNTIME_DIR/vossel, none when unset
// An XDG variable that is unset or not absolute falls back to the home
// folder's default (~/.config, ~/.local/share, ~/.cache, ~/.local/state).
// Variables are read from the environment as bytes (a value that is not
// UTF-8 still names its folder) on every call; nothing is created.

#include <filesystem>
#include <optional>
#include <string>

namespace vossel::base {

struct ProjectDirs {
  std::string qualified_name;  // "com.brannock.vossel"
  std::string folder_name;     // the folder below each base folder: "vossel" (macOS: the qualified name)
  std::filesystem::path config;
  std::filesystem::path config_local;
  std::filesystem::path data;
  std::filesystem::path data_local;
  std::filesystem::path cache;
  std::filesystem::path preferences;
  std::optional<std::filesystem::path> runtime;
  std::optional<std::filesystem::path> state;
};

// "com.brannock.vossel": the parts with spaces replaced by "-", empty parts
// left out, joined with ".".
std::string project_qualified_name(std::string_view qualifier, std::string_view organisation,
                                   std::string_view application);

// The macOS layout below `home`: configuration, local configuration, data
// and local data in "Library/Application Support", cache in
// "Library/Caches", preferences in "Library/Preferences", each with the
// qualified name as the folder; no runtime or state folder.
ProjectDirs macos_project_dirs(const std::filesystem::path& home);

// None when the home folder cannot be determined (no absolute HOME). On
// macOS the folders are those of `macos_project_dirs`.
std::optional<ProjectDirs> vossel_project_dirs();

}  // namespace vossel::base
