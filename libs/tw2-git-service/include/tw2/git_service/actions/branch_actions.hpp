#pragma once
// Repository actions on branches that need no more than one git step:
// deleting a local branch, deleting a branch on "origin" and detaching HEAD;
// and the values with which a failed branch deletion reaches the front end.
//
// Every action refuses with StateNotReady while the state loads (nothing
// runs). A name that begins with "-" is refused with Internal before git
// runs; the others follow "--end-of-options". Blocks on git runs; call from a
// worker thread.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// How long a push to "origin" may take before it is ended.
inline constexpr std::chrono::seconds kBranchPushTimeout{120};

// Why deleting a branch failed, as the deletion flows tell it.
namespace branch_op_errors {
struct Vcs { vcs::VcsError error; };
struct NoSuchBranch { std::string name; };
struct NotFullyMerged { std::string name; };
struct NotOnOrigin { std::string name; };  // the branch lives on another remote
}  // namespace branch_op_errors
using BranchOpError = std::variant<branch_op_errors::Vcs, branch_op_errors::NoSuchBranch,
                                   branch_op_errors::NotFullyMerged, branch_op_errors::NotOnOrigin>;

// A command's error value: a structured error or a plain text.
using BranchOpIpcError = std::variant<vcs::VcsError, std::string>;

// Vcs: its error. NotFullyMerged: the classified failure git itself gives
// ("error: the branch '<name>' is not fully merged"), so the front end shows
// the same text either way. The other two: their sentences.
BranchOpIpcError branch_op_error_to_ipc(const BranchOpError& error);

// `branch -d` (`-D` when forced) under the action guard, then the branches
// slice. Errors: the classified git failure (nothing reloaded); the reload's.
git::GitExpected<void> delete_local_branch(GitRepoService& service, std::string_view name, bool force);

// `push origin --delete refs/heads/<name>` while holding the service's
// operation mutex, without prompts and ended after `timeout`; `name` may
// carry the "origin/" prefix. Then the branches slice. Errors: the classified
// push failure (nothing reloaded); the reload's.
git::GitExpected<void> delete_origin_branch(GitRepoService& service, std::string_view name,
                                            std::chrono::seconds timeout = kBranchPushTimeout);

// `checkout --detach` under the guard, then branches, repo_info, history and
// pull_state. Errors: the classified git failure; the reload's.
git::GitExpected<void> detach_head(GitRepoService& service);

}  // namespace tw2::git_service
