#pragma once
// What the file operations share when they look revisions, branches and
// nodes up for a call: which sides the call's switches allow, which lookup
// failures travel on as they are, and the branch handle of a repository.

#include <string_view>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/error_set/kind_id.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::file_ops {

inline constexpr std::string_view kResolvingTheRevision = "resolving the revision";

// NotAuthenticated and NotAuthorized (codes 16 and 17). A lookup passes these
// on with its context: an expired login must reach the user as such, never
// as a missing file, revision or branch. Every other lookup failure counts as
// "absent" or becomes the operation's own not-found error.
bool is_login_failure_kind(error_set::KindId kind);

// The sides the current call may ask: local only when either local switch of
// its execution context is set, else remote only when its remote switch is,
// else both (also outside a call).
history::RevisionLookupSource call_lookup_source();

using repository::branch_handle_of;

}  // namespace vossel::file_ops
