/*
 * Fills a sync::SyncServices with two coroutine callbacks, each of which loads a stored record,
 * wraps a load failure in a SyncError and copies the needed fields into the sync type. The
 * callbacks capture nothing, so the returned object holds no repository and each call reads again
 * through its arguments.
 */
#pragma once
// Sync services that answer from the repository's own stored records (its
// metadata record and the branches' metadata blocks), as a repository
// without a server does.

#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/sync/sync.hpp"

namespace vossel::branch::test {

inline sync::SyncServices stored_metadata_services() {
  sync::SyncServices services;
  services.repository_metadata =
      [](const repository::Repository& repo) -> asio::awaitable<sync::SyncResult<sync::RepositoryMetadata>> {
    // Two steps: the record's address is looked up first, then the record is read at that address.
    auto address = co_await repository::load_repository_metadata(repo);
    if (!address) co_return std::unexpected(sync::SyncError(std::move(address).error()));
    auto record = co_await repository::read_repository_metadata(repo, *address);
    if (!record) co_return std::unexpected(sync::SyncError(std::move(record).error()));
    co_return sync::RepositoryMetadata{record->default_branch, record->default_branch_name};
  };
  services.branch_metadata = [](const RepositoryHandle& h,
                                const BranchId& id) -> asio::awaitable<sync::SyncResult<sync::BranchMetadata>> {
    auto block = co_await load_branch_metadata(h, id);
    if (!block) co_return std::unexpected(sync::SyncError(std::move(block).error()));
    sync::BranchMetadata out;
    // A block without a name gives an empty name, not an error.
    out.name = std::string(read_branch_name(*block).value_or(""));
    for (const BranchPoint& point : read_branch_parent_metadata(*block)) out.parent_revisions.push_back(point.revision);
    co_return out;
  };
  return services;
}

}  // namespace vossel::branch::test
