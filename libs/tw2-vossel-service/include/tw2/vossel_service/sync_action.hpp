#pragma once
// Synchronise: pull the current branch from the server into the working
// copy, then bring the remote heads, the tree, the changes and the history up
// to date. Publishing is the loads' business.

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

using SyncResult = vossel::SyncOutcome;

inline constexpr std::string_view kUpdatingWorkspace = "Updating workspace\u2026";

// The pull itself; default: the back end's sync of the branch's latest
// revision on the server.
using PullStep = std::function<std::expected<SyncResult, vcs::VcsError>(const vossel::ChangeOpContext& context)>;
PullStep default_pull_step();

struct SyncSteps {
  SharedVosselProvider provider;
  PullStep pull = default_pull_step();
  RetryEnvironment retry = default_retry_environment();
};

// A merge in progress, or an entry in conflict.
bool status_has_conflicts(const VosselStatus& status);

// Offers "not cancellable" and then the "Updating workspace…" description,
// each dropped when the channel is full or closed.
void offer_updating_workspace(const vossel::LogScope& scope);

// Refuses with MergeInProgress while a merge is in progress or an entry is
// conflicted (nothing else runs then); holds one operation guard for the
// pull only; records a pull that left conflicts (by the status after it) as
// the Sync active operation, and clears it otherwise; a failed remote-heads refresh is a
// warning. Fails with the status's, the pull's, then the tree load's, the
// changes load's or the history load's error.
asio::awaitable<std::expected<SyncResult, vcs::VcsError>> service_sync_action(VosselService& service,
                                                                              const SyncSteps& steps,
                                                                              vossel::LogScope scope);

// The public entry: the action inside the sync instance of the sign-in retry.
asio::awaitable<std::expected<SyncResult, vcs::VcsError>> sync_with_sign_in_retry(VosselService& service,
                                                                                  SyncSteps steps,
                                                                                  vossel::LogScope scope);

}  // namespace tw2::vossel_service
