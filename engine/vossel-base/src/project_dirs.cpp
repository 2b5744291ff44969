/*
 * Works out the per-user folders for configuration, data and cache from the environment.
 * Everything hangs on an absolute HOME: without one there is no result. Apple platforms get the
 * fixed Library layout; elsewhere an XDG variable may replace its default under the home folder,
 * and the program's own folder name is appended.
 */
#include "vossel/base/project_dirs.hpp"

#include <cstdlib>

namespace vossel::base {
namespace {

// A folder path is bytes, not text: a home folder whose name is not UTF-8 is
// still the user's, and refusing it would leave the engine without a token
// store or global configuration. None of these variables is overridden per
// call.
std::optional<std::filesystem::path> absolute_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset, since it would resolve against whatever the working folder
  // is at the time.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::string project_qualified_name(std::string_view qualifier, std::string_view organisation,
                                   std::string_view application) {
  std::string out;
  for (std::string_view part : {qualifier, organisation, application}) {
    if (part.empty()) continue;
    // The dot goes in only once something has been written, so empty parts leave no stray dots:
    // "a", "" and "b c" give "a.b-c".
    if (!out.empty()) out += '.';
    for (char c : part) out += c == ' ' ? '-' : c;
  }
  return out;
}

ProjectDirs macos_project_dirs(const std::filesystem::path& home) {
  ProjectDirs dirs;
  dirs.qualified_name = project_qualified_name("com", "brannock", "vossel");
  dirs.folder_name = dirs.qualified_name;
  dirs.config = home / "Library/Application Support" / dirs.folder_name;
  dirs.config_local = dirs.config;
  dirs.data = dirs.config;
  dirs.data_local = dirs.config;
  dirs.cache = home / "Library/Caches" / dirs.folder_name;
  dirs.preferences = home / "Library/Preferences" / dirs.folder_name;
  return dirs;
}

std::optional<ProjectDirs> vossel_project_dirs() {
  const auto home = absolute_setting("HOME");
  if (!home) return std::nullopt;
#ifdef __APPLE__
  return macos_project_dirs(*home);
#else
  // With HOME=/home/u, a relative XDG_CACHE_HOME such as "cache" falls back to /home/u/.cache.
  auto base_of = [&](const char* variable, const char* fallback) {
    auto set = absolute_setting(variable);
    return set ? *set : *home / fallback;
  };
  ProjectDirs dirs;
  dirs.qualified_name = project_qualified_name("com", "brannock", "vossel");
  dirs.folder_name = "vossel";
  dirs.config = base_of("XDG_CONFIG_HOME", ".config") / dirs.folder_name;
  dirs.config_local = dirs.config;
  dirs.preferences = dirs.config;
  dirs.data = base_of("XDG_DATA_HOME", ".local/share") / dirs.folder_name;
  dirs.data_local = dirs.data;
  dirs.cache = base_of("XDG_CACHE_HOME", ".cache") / dirs.folder_name;
  dirs.state = base_of("XDG_STATE_HOME", ".local/state") / dirs.folder_name;
  // The runtime folder has no fallback under the home folder and is not set without the variable.
  if (auto runtime = absolute_setting("XDG_RUNTIME_DIR")) dirs.runtime = *runtime / dirs.folder_name;
  return dirs;
#endif
}

}  // namespace vossel::base
