#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

branch::RepositoryHandle branch_handle_of(const repository::Repository& repository,
                                          branch::RepositoryHandle::RemoteConnector connect) {
  branch::RepositoryHandle handle;
  handle.id = repository.ids.repository;
  handle.access = repository.access;
  handle.mutable_store = repository.record->stores.mutable_store;
  handle.connect = std::move(connect);
  return handle;
}

SyncError sync_refusal(std::string message, std::source_location loc) {
  return SyncError::make(error_set::InvalidArguments{std::move(message)}, loc);
}

}  // namespace vossel::sync
