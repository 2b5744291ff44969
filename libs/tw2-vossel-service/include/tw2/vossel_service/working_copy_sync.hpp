#pragma once
// Bringing a Vossel working copy with local changes onto the server's head:
// nothing when already current, a refusal during a merge, a warning when the
// user's changed files were also changed on the server, otherwise the staged
// state emptied, the pull, and the staged state tidied.

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/sync_action.hpp"

namespace tw2::vossel_service {

class WorkingCopySyncProvider : public SyncProvider {
 public:
  // The paths that differ between two revisions.
  virtual asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> diff_paths(std::string from,
                                                                                            std::string to) = 0;
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> unstage_all() = 0;
};

struct WorkingCopySyncOutcome {
  enum class Type : std::uint8_t { AlreadyCurrent, Conflicts, Synced, SyncedWithConflicts };
  Type type = Type::AlreadyCurrent;
  std::vector<std::string> paths;  // Conflicts only
  bool operator==(const WorkingCopySyncOutcome&) const = default;
};

// "alreadyCurrent", "conflicts", "synced", "syncedWithConflicts".
std::string_view working_copy_sync_type_text(WorkingCopySyncOutcome::Type type);

// `skip_server_check`: the command's `force`. The check against the server
// (its branch listing and the diff to its head) and the pull each run under
// the sign-in retry.
asio::awaitable<std::expected<WorkingCopySyncOutcome, vcs::VcsError>> service_sync_state_action(
    VosselService& service, WorkingCopySyncProvider& provider, VosselLoadProviders& loads, SignInQueries& queries,
    std::optional<vcs::ProgressSender> progress, bool skip_server_check);

}  // namespace tw2::vossel_service
