#pragma once
// The branch and history code's view of an open repository.

#include "vossel/branch/repository_handle.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::repository {

// Its identifier, store access and mutable store, reaching its remote through
// `connect` (empty: no remote configured). Branch-record writes through it
// follow the open's write access: a repository opened without it gets
// `WriteRequired` instead of records written behind a read-only call.
branch::RepositoryHandle branch_handle_of(const Repository& repository,
                                          branch::RepositoryHandle::RemoteConnector connect = {});

}  // namespace vossel::repository
