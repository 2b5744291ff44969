/*
 * Loads the repository's config file, lets the callback edit the loaded record in place, and saves
 * the whole record back.
 */
#include "repository/config_change.hpp"

#include "vossel/config/repository_shared_store.hpp"
#include "vossel/repository/global_folders.hpp"

namespace vossel::repository {

asio::awaitable<void> save_repository_config_change(const std::filesystem::path& repository_folder,
                                                    std::function<void(config::RepositoryConfig&)> change) {
  const std::filesystem::path file = repository_folder / kRepositoryConfigFileName;
  auto current = co_await load_repository_config(file);
  // Returns before `change` is called, so a failed load never leads to a save.
  if (!current) co_return;
  change(*current);
  auto saved = co_await config::save_repository_config(file, std::move(*current));
  (void)saved;
}

}  // namespace vossel::repository
