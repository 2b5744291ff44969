#pragma once
// The working-copy sync: brings a working copy with local changes onto the
// server's head of its branch. Finds out whether a pull is needed, refuses
// while a merge is unfinished, reports files changed both locally and on the
// server (unless told to skip that check), empties the staged state, pulls
// (inside the sign-in retry) and empties what the pull left staged.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/sync_action.hpp"

namespace tw2::vossel_service {

struct WorkingCopySyncOutcome {
  enum class Type : std::uint8_t { AlreadyCurrent, Conflicts, Synced, SyncedWithConflicts };
  Type type = Type::AlreadyCurrent;
  std::vector<std::string> paths;  // Conflicts only
  bool operator==(const WorkingCopySyncOutcome&) const = default;
};

// "alreadyCurrent", "conflicts", "synced", "syncedWithConflicts".
std::string_view working_copy_sync_type_text(WorkingCopySyncOutcome::Type type);
// {"type": ..., "paths": [...] for conflicts}.
std::string working_copy_sync_outcome_json(const WorkingCopySyncOutcome& outcome);

using UnstageStep = std::function<std::expected<void, vcs::VcsError>(const vossel::ChangeOpContext& context)>;
UnstageStep default_unstage_step();

struct WorkingCopySyncSteps {
  SyncSteps sync;
  UnstageStep unstage_all = default_unstage_step();
};

// The paths of `entries`, in order, that the diff names (exact texts).
std::vector<std::string> paths_changed_on_both_sides(const std::vector<VosselStatusEntry>& entries,
                                                     const std::vector<vossel::ChangedPath>& diff);

// `skip_server_check`: the command's `force`.
asio::awaitable<std::expected<WorkingCopySyncOutcome, vcs::VcsError>> service_sync_state_action(
    VosselService& service, WorkingCopySyncSteps steps, vossel::LogScope scope, bool skip_server_check);

}  // namespace tw2::vossel_service
