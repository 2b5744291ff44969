#pragma once
// The engine calls of the service's synchronisation for one open project:
// its status, pull, server listing, diff and unstaging, with the project's
// identity. Each call takes the project's work for itself, as the service's
// loads do: the caller must hold none of it, since the sync runs two of its
// loads side by side on threads of their own.

#include <optional>
#include <string>
#include <vector>

#include "project_service.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel_service/working_copy_sync.hpp"

namespace tw2::vossel_bridge {

class BridgeSyncProvider final : public vossel_service::WorkingCopySyncProvider {
 public:
  // `scan`: the status scans the working tree (the check against the server
  // compares the files the user changed).
  BridgeSyncProvider(BridgeProjectService& project, vossel::LogScope scope, bool scan)
      : project_(project), scope_(std::move(scope)), scan_(scan) {}

  // A status that says neither side is ahead without knowing it (the server
  // refused or failed the question about the branch, as for a sign-in that
  // ran out, or named a head the copy has not read yet) is given as one
  // without the server's line: the copy is not known to be current.
  asio::awaitable<std::expected<vossel_service::VosselStatus, vcs::VcsError>> working_copy_status() override;
  // Empties a staged state an earlier commit left first (the engine refuses
  // to pull over one; the files keep their changes), pulls the branch's
  // latest on the server, and counts the files the status then marks
  // conflicted (a folder the copy deleted is its own change, not a conflict).
  // All of it is the pull as the service sees it, under its operation guard:
  // the unstaging's write of the staged state is the project's own, not news
  // for the file watcher.
  asio::awaitable<std::expected<vossel_service::VosselSyncResult, vcs::VcsError>> sync() override;
  asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>> remote_branches()
      override;
  // Each changed path of the diff (a moved file's at its new path).
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> diff_paths(std::string from,
                                                                                    std::string to) override;
  asio::awaitable<std::expected<void, vcs::VcsError>> unstage_all() override;

  // The paths the status after the last pull marks conflicted.
  const std::vector<std::string>& conflicted() const { return conflicted_; }
  // Whether the pull left a staged state behind (outside a merge).
  bool left_staged() const { return left_staged_; }

 private:
  BridgeProjectService& project_;
  vossel::LogScope scope_;
  bool scan_ = false;
  std::optional<bool> staged_;  // the staged state holds entries, as last seen
  std::vector<std::string> conflicted_;
  bool left_staged_ = false;
};

}  // namespace tw2::vossel_bridge
