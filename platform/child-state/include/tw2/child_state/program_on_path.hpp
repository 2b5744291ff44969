// Finding a program to start by its name, as a shell would, but only in
// absolute folders.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::child_state {

// The first executable file `name` in a folder of `search`, a PATH value
// (entries separated by ':'); none when no folder holds one or `search` is
// null. Empty and relative entries are skipped: they name folders of
// wherever the process runs, a repository among them, and posix_spawnp
// would start a program planted there.
inline std::optional<std::filesystem::path> program_on_path(std::string_view name, const char* search) {
  if (search == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(search);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The same search on this process's PATH.
inline std::optional<std::filesystem::path> program_on_path(std::string_view name) {
  return program_on_path(name, std::getenv("PATH"));
}

}  // namespace tw2::child_state
