#include "vossel/config/global_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "vossel/io/io_driver.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/base/project_dirs.hpp"

namespace vossel::config {

namespace fs = std::filesystem;

namespace {

enum class GlobalFolder { Config, Data };

std::optional<fs::path> global_folder(GlobalFolder which) {
  if (auto global = base::lookup_execution_context_value(kGlobalPathVariable); global && !global->empty())
    return fs::path(*global) / (which == GlobalFolder::Config ? "config" : "data");
  // The engine's one per-user folder identity.
  const auto dirs = base::vossel_project_dirs();
  if (!dirs) return std::nullopt;
  return which == GlobalFolder::Config ? dirs->config : dirs->data;
}

asio::awaitable<ConfigResult<void>> ensure_global_dir(fs::path folder) {
  auto driver = io::default_io_driver();
  // An entry of any kind counts as present; what it is shows when it is used.
  auto present = co_await io::io_driver_metadata(driver, folder);
  if (present) co_return ConfigResult<void>{};
  auto made = co_await io::io_driver_create_dir_all(driver, folder);
  // Both folders fail with this one text; callers match on it.
  if (!made)
    co_return std::unexpected(
        ConfigError(io::io_error_into_traced(made.error(), "creating global config dir " + folder.string())));
  co_return ConfigResult<void>{};
}

asio::awaitable<ConfigResult<fs::path>> ensure_global_folder(GlobalFolder which) {
  auto folder = global_folder(which);
  if (!folder) co_return std::unexpected(ConfigError::internal("project directory not found"));
  auto ensured = co_await ensure_global_dir(*folder);
  if (!ensured) co_return std::unexpected(std::move(ensured).error());
  co_return *folder;
}

}  // namespace

asio::awaitable<ConfigResult<fs::path>> resolve_global_path() {
  auto folder = co_await ensure_global_folder(GlobalFolder::Config);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  co_return *folder / "config.toml";
}

asio::awaitable<ConfigResult<fs::path>> resolve_global_data_dir() {
  auto folder = co_await ensure_global_folder(GlobalFolder::Data);
  co_return folder;
}

asio::awaitable<ConfigResult<fs::path>> shared_store_registry_path() {
  auto data = co_await resolve_global_data_dir();
  if (!data) co_return std::unexpected(std::move(data).error().context("Unable to get global data dir"));
  co_return *data / "stores" / "registry.toml";
}

}  // namespace vossel::config
