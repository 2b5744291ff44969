/*
 * Supplies the synchronisation with metadata read from a local repository. local_sync_services
 * hands out two coroutines, each of which loads a record through the repository or branch library
 * and copies the needed fields into the synchronisation's own types, turning library errors into
 * SyncError.
 */
#include "sync_wiring.hpp"

#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::detail {
namespace {

asio::awaitable<sync::SyncResult<sync::RepositoryMetadata>> read_sync_repository_metadata(
    const vossel::repository::Repository& repository) {
  // Two steps: the first yields the record's address, the second reads the record found there. A
  // failure of either ends the call.
  auto address = co_await vossel::repository::load_repository_metadata(repository);
  if (!address) co_return std::unexpected(sync::SyncError(std::move(address).error()));
  auto record = co_await vossel::repository::read_repository_metadata(repository, *address);
  if (!record) co_return std::unexpected(sync::SyncError(std::move(record).error()));
  co_return sync::RepositoryMetadata{record->default_branch, record->default_branch_name};
}

asio::awaitable<sync::SyncResult<sync::BranchMetadata>> read_sync_branch_metadata(
    const vossel::branch::RepositoryHandle& handle, const sync::BranchId& id) {
  auto block = co_await vossel::branch::load_branch_metadata(handle, id);
  if (!block) co_return std::unexpected(sync::SyncError(std::move(block).error()));
  sync::BranchMetadata metadata;
  auto name = vossel::branch::read_branch_name(*block);
  if (name)
    metadata.name = std::string(*name);
  else
    metadata.name_failure = sync::SyncError(std::move(name).error());
  for (const auto& point : vossel::branch::read_branch_parent_metadata(*block))
    metadata.parent_revisions.push_back(point.revision);
  co_return metadata;
}

}  // namespace

sync::SyncServices local_sync_services() {
  sync::SyncServices services;
  services.repository_metadata = read_sync_repository_metadata;
  services.branch_metadata = read_sync_branch_metadata;
  return services;
}

}  // namespace vossel::client::detail
