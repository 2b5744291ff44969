#pragma once
// Another repository kept in a main repository's stores under its own id
// (its records are partitioned by that id) and reached through the same
// server: how a layer repository is read beside its main repository.

#include "vossel/branch/repository_handle.hpp"

namespace vossel::branch {

SharedRepository handle_in_same_stores(const RepositoryHandle& main, const RepositoryId& id);

}  // namespace vossel::branch
