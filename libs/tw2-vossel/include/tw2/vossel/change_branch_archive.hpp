#pragma once
// Deleting a branch of a Vossel project by archiving it ("branch-archive").
// When the engine reports the server unreachable (status 28, 29 or 111) the
// branch is archived in the local store ("branch-archive-local") and the
// action succeeds with `remote_error` holding the first failure, so the
// caller knows the server's branch stays; the local archive's own failure
// is final, but for "branch not found" (status 87): the engine archives in
// the local store before it asks the server, so the first call had already
// archived it here. When the project has a server but the machine is
// offline or the server is marked unreachable, the server is not asked: the
// local archive runs at once and `remote_error` is "No network connection"
// or "Could not reach the Vossel server at {address}." (status 28).
// After a successful archive the branch list is reloaded and the branches
// slice published.
//
// Also the argument lists of the Git deletion path: a branch name that git
// would read as an option is refused, and "--" ends the options before it.
//
// Blocking.

#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "vossel/client/branch.hpp"

namespace tw2::vossel {

// Engine statuses after which the archive falls back to the local store.
bool is_branch_archive_fallback_status(std::int32_t status);
inline constexpr std::int32_t kBranchNotFoundStatus = 87;

struct BranchArchiveOutcome {
  // The first archive's failure when the branch could be archived only in
  // the local store (the server's branch stays); none when the server took it.
  std::optional<vcs::VcsError> remote_error;
};

// The engine's archive call; the client interface's by default.
using BranchArchiveCall = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals, ::vossel::client::branch::VosselBranchArchiveArgs,
    ::vossel::client::VosselEventCallback)>;
::vossel::client::VosselCall client_branch_archive_call(::vossel::client::VosselGlobals globals,
                                                        ::vossel::client::branch::VosselBranchArchiveArgs args,
                                                        ::vossel::client::VosselEventCallback callback);

// Archives `branch`; on a fallback status one warning ("vossel branch
// archive could not reach the server; confirming the local archive") and the
// local archive, whose failure is final (status 87 confirms a branch the
// local store listed before the first call). Then `load_branches` (its
// failure is the result) and the branches slice.
std::expected<BranchArchiveOutcome, vcs::VcsError> backend_branch_archive(VosselServiceHooks& service,
                                                                          const std::string& branch,
                                                                          const LogScope& log_scope,
                                                                          const BranchArchiveCall& archive = client_branch_archive_call);

// The text the `delete_branch` command replies for `error`.
std::string branch_deletion_error_text(const vcs::VcsError& error);

// git's arguments for deleting a local branch ("branch", "-d" or "-D", "--",
// name) and the branch on origin ("push", "origin", "--delete", "--", name).
// `Internal` "branch name must not begin with '-': {name}" for an empty name
// or one that begins with "-".
std::expected<std::vector<std::string>, vcs::VcsError> git_local_branch_deletion_args(std::string_view name, bool force);
std::expected<std::vector<std::string>, vcs::VcsError> git_remote_branch_deletion_args(std::string_view name);

}  // namespace tw2::vossel
