#pragma once
// A setting the repository open learnt (an identity, the remote's address)
// written back into the repository folder's config.toml. The file is read
// again and only `change` is applied to what it holds then, so settings
// another writer saved meanwhile survive. Best effort: a file that cannot be
// read or saved is left as it is and the open goes on, as the setting is
// found again by the next open.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "vossel/config/config_record.hpp"

namespace vossel::repository {

asio::awaitable<void> save_repository_config_change(const std::filesystem::path& repository_folder,
                                                    std::function<void(config::RepositoryConfig&)> change);

}  // namespace vossel::repository
