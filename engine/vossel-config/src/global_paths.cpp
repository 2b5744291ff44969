#include "vossel/config/global_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "vossel/io/io_driver.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/context_settings.hpp"

namespace vossel::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The platform's per-user base folder: the XDG variable when it names an
// absolute folder, else the home folder's fallback.
std::optional<fs::path> per_user_base(const char* xdg_variable, const char* home_fallback) {
  if (auto xdg = env_text(xdg_variable); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env_text("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home) / home_fallback;
  return std::nullopt;
}

enum class GlobalFolder { Config, Data };

std::optional<fs::path> global_folder(GlobalFolder which) {
  if (auto global = base::lookup_execution_context_value(kGlobalPathVariable); global && !global->empty())
    return fs::path(*global) / (which == GlobalFolder::Config ? "config" : "data");
  auto base = which == GlobalFolder::Config ? per_user_base("XDG_CONFIG_HOME", ".config")
                                            : per_user_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kEngineFolderName;
}

asio::awaitable<ConfigResult<fs::path>> ensure_global_folder(GlobalFolder which) {
  auto folder = global_folder(which);
  if (!folder) co_return std::unexpected(ConfigError::internal("project directory not found"));
  auto made = co_await io::io_driver_create_dir_all(io::default_io_driver(), *folder);
  if (!made) {
    const std::string what = which == GlobalFolder::Config ? "creating global config dir " : "creating global data dir ";
    co_return std::unexpected(ConfigError(io::io_error_into_traced(made.error(), what + folder->string())));
  }
  co_return *folder;
}

}  // namespace

asio::awaitable<ConfigResult<fs::path>> resolve_global_path() {
  auto folder = co_await ensure_global_folder(GlobalFolder::Config);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  co_return *folder / "config.toml";
}

asio::awaitable<ConfigResult<fs::path>> resolve_global_data_path() {
  auto folder = co_await ensure_global_folder(GlobalFolder::Data);
  co_return folder;
}

asio::awaitable<ConfigResult<fs::path>> shared_store_registry_path() {
  auto data = co_await resolve_global_data_path();
  if (!data) co_return std::unexpected(std::move(data).error().context("Unable to get global data dir"));
  co_return *data / "stores" / "registry.toml";
}

}  // namespace vossel::config
