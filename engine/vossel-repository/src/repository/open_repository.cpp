#include "vossel/repository/open_repository.hpp"

#include <system_error>

#include "vossel/config/config_file.hpp"
#include "vossel/config/config_record.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

const char* vfs_kind_name(config::VfsType type) {
  switch (type) {
    case config::VfsType::Swfs:
      return "Swfs";
    case config::VfsType::Fuse:
      return "Fuse";
    case config::VfsType::None:
      break;
  }
  return "None";
}

asio::awaitable<RepositoryResult<SharedRepository>> open_repository(fs::path repository_path, bool write_access) {
  std::error_code ec;
  fs::path root = fs::absolute(repository_path, ec).lexically_normal();
  if (ec || !fs::is_directory(root, ec))
    co_return std::unexpected(RepositoryError::make(error_set::RepositoryNotFound{repository_path.string()}));
  if (!root.has_filename()) root = root.parent_path();  // "/a/b/" and "/a/b" are one working tree

  auto repository = std::make_shared<Repository>();
  repository->working_tree = root;
  repository->engine_folder = find_instance_vossel_directory(root);
  auto ids = co_await read_instance_file(repository->engine_folder, repository_path);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  repository->ids = *ids;

  const fs::path config_file = repository->engine_folder / "config.toml";
  auto settings = co_await config::load_config_file<config::RepositoryConfig>(config_file);
  if (!settings)
    co_return std::unexpected(RepositoryError(std::move(settings).error()).context("Failed to load repository configuration"));
  if (settings->vfs && settings->vfs->vfs_type != config::VfsType::None) {
    co_return std::unexpected(RepositoryError::internal(std::string("Loading a ") + vfs_kind_name(settings->vfs->vfs_type) +
                                                        " repository without using the service; run `vossel service start`"));
  }

  auto filter = filter::compose_repository_filter(filter::read_working_copy_ignore_text(root),
                                                 repository->engine_folder / "view",
                                                 repository->engine_folder / "ignore");
  if (!filter)
    co_return std::unexpected(RepositoryError(std::move(filter).error()).context("Failed to load repository filter"));
  repository->filter = std::make_shared<const filter::RepositoryFilter>(std::move(*filter));

  auto stores = co_await store_handles::open_claimed_repository_stores(repository->engine_folder);
  if (!stores)
    co_return std::unexpected(RepositoryError(std::move(stores).error()).context("Failed to open repository stores"));
  // Dropped once the holds below are taken, not before (see the opening).
  auto opening_claims = std::move(stores->opening_claims);
  store_handles::RepositorySettings record_settings;
  record_settings.id = repository->ids.repository;
  record_settings.write_access = write_access;
  repository->record =
      store_handles::build_repository_record(root, std::move(stores->stores), nullptr, record_settings);
  auto holds = std::make_shared<StoreHolds>();
  auto immutable_hold = co_await repository->record->stores.immutable->hold_lock();
  if (!immutable_hold)
    co_return std::unexpected(RepositoryError(std::move(immutable_hold).error()).context("Failed to hold the repository's store locks"));
  holds->immutable = std::move(*immutable_hold);
  auto mutable_hold = co_await repository->record->stores.mutable_store->hold_lock();
  if (!mutable_hold)
    co_return std::unexpected(RepositoryError(std::move(mutable_hold).error()).context("Failed to hold the repository's store locks"));
  holds->mutable_store = std::move(*mutable_hold);
  repository->holds = std::move(holds);
  while (!opening_claims.empty()) opening_claims.pop_back();
  repository->access = state::local_store_access(repository->record->stores.immutable, repository->ids.repository);
  repository->staged_anchor = std::make_shared<state::MutableStagedAnchorStore>(
      repository->record->stores.mutable_store, repository->ids.repository, repository->ids.instance);
  co_return repository;
}

}  // namespace

asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_call(const SharedWriteToken& token,
                                                                             fs::path repository_path) {
  if (!token) co_return std::unexpected(RepositoryError::internal("opening a repository for writing without its token"));
  co_return co_await open_repository(std::move(repository_path), true);
}

asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_reading(fs::path repository_path) {
  co_return co_await open_repository(std::move(repository_path), false);
}

}  // namespace vossel::repository
