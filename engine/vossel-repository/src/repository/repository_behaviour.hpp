#pragma once
// The behaviour an opened handle is given (Repository::behaviour), from the
// call's context and the repository's configuration; see RepositoryBehaviour
// for what each switch lets the handle's operations do.

#include "vossel/config/config_record.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::repository {

// `context` may be null (no call context: no switch of the call is on).
RepositoryBehaviour repository_behaviour_of(const storage::ExecutionContext* context,
                                            const config::RepositoryConfig& config);

}  // namespace vossel::repository
