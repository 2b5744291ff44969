/*
 * Gathers an open repository's id, access, mutable store and write permission, together with the
 * caller's remote connector, into the one handle that the branch functions take.
 */
#include "vossel/repository/branch_handle.hpp"

namespace vossel::repository {

branch::RepositoryHandle branch_handle_of(const Repository& repository,
                                          branch::RepositoryHandle::RemoteConnector connect) {
  branch::RepositoryHandle handle;
  handle.id = repository.id();
  handle.access = repository.access;
  handle.mutable_store = repository.record->stores.mutable_store;
  handle.connect = std::move(connect);
  handle.writable = repository.may_write();
  return handle;
}

}  // namespace vossel::repository
