/*
 * Locates folders kept outside the repository itself, and loads the repository config that decides
 * whether a shared store applies. Paths are derived from an instance id under the global data
 * directory, or from the config's shared store settings. The functions share no state, and errors
 * from the config layer are turned into RepositoryError on the way out.
 */
#include "vossel/repository/global_folders.hpp"

#include "vossel/config/config_file.hpp"
#include "vossel/config/global_paths.hpp"
#include "vossel/config/remote_names.hpp"
#include "vossel/config/repository_shared_store.hpp"
#include "vossel/config/shared_store.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

// Builds the path by joining alone; the folder for this id is neither created nor checked for
// here.
asio::awaitable<RepositoryResult<fs::path>> global_external_dir(InstanceId id) {
  auto data = co_await config::resolve_global_data_dir();
  if (!data) co_return std::unexpected(RepositoryError(std::move(data).error()).context("Missing global data directory"));
  co_return *data / kExternalFolderName / id_hex(id);
}

asio::awaitable<RepositoryResult<fs::path>> external_repository_folder(InstanceId id) {
  auto folder = co_await global_external_dir(id);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  co_return *folder / ".vossel";
}

// Three outcomes must be told apart: an error, an empty optional when the config asks for no
// shared store, and the located root.
asio::awaitable<RepositoryResult<std::optional<fs::path>>> shared_store_for_repository(config::RepositoryConfig config,
                                                                                      config::CallSettings settings) {
  using Out = std::optional<fs::path>;
  // An unset flag counts as off, so settings that are present but leave use_shared_store out still
  // yield the empty optional.
  if (!config.shared_store_to_use || !config.shared_store_to_use->use_shared_store.value_or(false)) co_return Out();
  auto folder = co_await config::resolve_shared_store_path(*config.shared_store_to_use, config.remote_url, settings);
  if (!folder) co_return std::unexpected(RepositoryError(std::move(folder).error()));
  auto root = co_await config::locate_shared_store_folder(*folder);
  if (!root) co_return std::unexpected(RepositoryError(std::move(root).error()));
  auto store = co_await config::load_shared_store_config(*root, settings);
  // Whatever made the load fail, the caller sees SharedStoreNotFound with the located root.
  if (!store) co_return std::unexpected(RepositoryError::make(error_set::SharedStoreNotFound{root->string()}));
  auto matches = config::check_shared_store_remote(store->remote_url, config.remote_url);
  if (!matches) co_return std::unexpected(RepositoryError(std::move(matches).error()));
  // The outer result said whether the comparison could be made; this inner bool is its answer, and
  // a mismatch refuses the store.
  if (!*matches)
    co_return std::unexpected(RepositoryError::internal(
        "Loading the shared store for a repo with remote url \"" + *config.remote_url +
        "\" but the shared store had the remote url \"" + *store->remote_url + "\""));
  co_return Out(*root);
}

RepositoryResult<config::RepositoryConfig> repository_config_from_bytes(
    const fs::path& file, const config::ConfigResult<std::optional<std::string>>& bytes) {
  // Gathers read and parse errors in one result so that the context is added in a single place
  // below.
  auto loaded = [&]() -> config::ConfigResult<config::RepositoryConfig> {
    if (!bytes) return std::unexpected(bytes.error());
    // No value gives a default config, whereas a present but empty string still goes to the
    // parser.
    if (!bytes->has_value()) return config::RepositoryConfig{};
    return config::parse_config_text<config::RepositoryConfig>(file, **bytes);
  }();
  if (!loaded) return std::unexpected(RepositoryError(std::move(loaded).error()).context("Failed to load config file"));
  return std::move(*loaded);
}

asio::awaitable<RepositoryResult<config::RepositoryConfig>> load_repository_config(fs::path file) {
  auto loaded = co_await config::load_config_file<config::RepositoryConfig>(file);
  if (!loaded) co_return std::unexpected(RepositoryError(std::move(loaded).error()).context("Failed to load config file"));
  co_return std::move(*loaded);
}

}  // namespace vossel::repository
