#pragma once
// The commit that records a merge (or a revert) once every conflict is
// resolved, and the finalisation that the front end asks for after the user
// resolved the last conflicted file.
//
// Both block the calling thread. The active operation is cleared only when
// the commit was made or there was nothing to commit; a conflict or a
// failure leaves it, so the user can act and try again.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

struct MergeCommitNoChanges {};
struct MergeCommitCommitted {
  std::string revision;  // 64 lowercase hex digits
};
struct MergeCommitConflicted {
  std::vector<std::string> paths;  // "\" replaced by "/", in status order
};
using MergeCommitOutcome = std::variant<MergeCommitNoChanges, MergeCommitCommitted, MergeCommitConflicted>;

// "Merge {source}" for a merge with a source, "Revert \"{subject}\"" for a
// revert, "Merge" otherwise.
std::string merge_commit_message(const std::optional<ActiveOperation>& active);

// ("created-by", user), ("committed-by", user) and, when the application
// user is set and not empty after trimming white space, ("Tarnwick-User",
// the trimmed name).
std::vector<std::pair<std::string, std::string>> merge_commit_metadata(const std::string& user_name,
                                                                       const std::optional<std::string>& app_user);

// The scanning status query; conflicted paths → `Conflicted` (no engine
// call); no changed path and no merge in progress → the active operation
// cleared and `NoChanges`; else, under the operation guard, "commit"
// (`commit_with_metadata`, `globals.force` set so that a merge without a
// changed file still commits), the store flush, the new revision of this
// repository; then the active operation cleared and the service's
// after-commit work with the changed paths, the guard held until it ends.
// Errors: the status query's; the commit's (classified for locked files);
// a flush failure after a successful commit (the commit stays made; the
// active operation stays too); `Internal` "commit emitted no revision
// event"; the after-commit work's.
std::expected<MergeCommitOutcome, vcs::VcsError> backend_merge_commit(VosselServiceHooks& service,
                                                                      const BackendQueries& queries,
                                                                      const LogScope& log_scope);

// The finalisation as the project's running operation. Dropping the handle
// ends the registration.
class ProjectOperationRegistration {
 public:
  virtual ~ProjectOperationRegistration() = default;
};
// Registers the finalisation with the project's operations registry, or
// fails with the registry's error when another operation runs there (the
// check and the registration are one step). Never yields null.
using RegisterProjectOperation =
    std::function<std::expected<std::unique_ptr<ProjectOperationRegistration>, vcs::VcsError>()>;

// True when the interrupted operation is finished (committed, or nothing was
// left to commit); false when no operation is active or conflicts remain.
// The registration is held from before the status query to the end.
std::expected<bool, vcs::VcsError> backend_finalize_if_resolved(VosselServiceHooks& service,
                                                                const BackendQueries& queries,
                                                                const RegisterProjectOperation& register_operation,
                                                                const LogScope& log_scope);

}  // namespace tw2::vossel
