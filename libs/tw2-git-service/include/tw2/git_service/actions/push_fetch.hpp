#pragma once
// The two actions that talk to the remote: push and fetch. Each serialises
// its network step behind the service's action lock, hands a failed step to
// `try_recover` (which may ask the user and repair) and runs it once more when
// the recovery succeeded; then it reloads the slices the step changed.
//
// The action lock is held only around the network step and its recovery
// (the recovery's prompt waits while it is held); hooks, reloads and the
// background LFS prune run outside it. Blocks; call from a worker thread.

#include <mutex>
#include <string>
#include <vector>

#include "tw2/git/fetch.hpp"
#include "tw2/git/push.hpp"
#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

using PushOptions = git::PushRequest;
using FetchOptions = git::FetchOptions;

enum class RecoveryOutcome : std::uint8_t { Retry, Declined, NotRecovered };

// The action lock, or Cancelled when the action's token fires first.
git::GitExpected<std::unique_lock<std::timed_mutex>> acquire_action_lock(GitRepoService& service,
                                                                         const ActionContext& context);

// Builds the push's hook context (the branch option or the current branch,
// its upstream's full name) and runs every before_push hook. Errors: the
// first hook's.
git::GitExpected<PushHookContext> prepare_push_context(GitRepoService& service, const PushOptions& options,
                                                       const ActionContext& context);

// The prompt title of a failure class ("Push rejected", "File locked", ...).
std::string_view recovery_prompt_title(std::string_view error_class);

// Only a classified git failure whose kind the user can fix qualifies (else
// NotRecovered without a question). Asks (push rejections as "pushRejected",
// others as "confirm"); any answer but Continue is Declined. A continued push
// rejection is repaired by fetch, pull and a reload of [history, changes,
// pull_state] (a failing step: NotRecovered); everything else is retried as it is.
RecoveryOutcome try_recover(GitRepoService& service, const vcs::VcsError& error, const ActionContext& context);

// Errors: StateNotReady (nothing runs); the [repo_info] reload's; DetachedHead,
// MergeInProgress, RebaseInProgress (only with stored repository information);
// a before_push hook's; Cancelled while waiting for the lock or during the
// recovery; the push's (after a declined or failed recovery, or the retry's own); the final
// [pull_state, history, branches] reload's.
git::GitExpected<void> push_action(GitRepoService& service, const PushOptions& options, const ActionContext& context);

// The ref-update lines of the fetch. Errors: StateNotReady; Cancelled while
// waiting for the lock or during the recovery; the fetch's (the first one after a declined or failed
// recovery, the retry's own); the [pull_state, history] reload's.
git::GitExpected<std::vector<std::string>> fetch_action(GitRepoService& service, const FetchOptions& options,
                                                        const ActionContext& context);

}  // namespace tw2::git_service
