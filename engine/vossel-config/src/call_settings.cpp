/*
 * Joins a relative path to the call's working directory, else the process's; nothing is checked or
 * normalised, so "../a" under "/w" gives "/w/../a".
 */
#include "vossel/config/call_settings.hpp"

#include <system_error>

namespace vossel::config {

ConfigResult<std::filesystem::path> absolutize_path(const std::filesystem::path& path, const CallSettings& settings) {
  if (path.native().starts_with('/')) return path;
  if (settings.working_directory) return *settings.working_directory / path;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ConfigError::io(ec, "getting the current working directory"));
  return current / path;
}

}  // namespace vossel::config
