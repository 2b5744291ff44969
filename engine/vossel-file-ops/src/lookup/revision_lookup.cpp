/*
 * Tells login failures from other lookup errors, and derives from the current execution context
 * which sides a revision may be looked up on.
 */
#include "vossel/file_ops/revision_lookup.hpp"

#include "vossel/storage/execution_context.hpp"

namespace vossel::file_ops {

bool is_login_failure_kind(error_set::KindId kind) {
  return kind == error_set::KindId::NotAuthenticated || kind == error_set::KindId::NotAuthorized;
}

history::RevisionLookupSource call_lookup_source() {
  auto context = storage::try_current_execution_context();
  if (!context) return history::RevisionLookupSource::LocalAndRemote;
  // Tested before remote_only, so a context with both kinds of flag set stays local.
  if (context->local_only || context->stay_local) return history::RevisionLookupSource::LocalOnly;
  if (context->remote_only) return history::RevisionLookupSource::RemoteOnly;
  return history::RevisionLookupSource::LocalAndRemote;
}

}  // namespace vossel::file_ops
