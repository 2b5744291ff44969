#pragma once
// Synchronising a Vossel project: pull the server's head of the current
// branch into the working copy, then bring the remote heads, tree, changes
// and history up to date. Runs inside the sign-in retry.

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"

namespace tw2::vossel_service {

// The back end's pull result: two numbers of the engine's completion event
// and the number of files the pull left in conflict.
struct VosselSyncResult {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t conflicts = 0;
  bool operator==(const VosselSyncResult&) const = default;
};

class SyncProvider {
 public:
  virtual ~SyncProvider() = default;
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() = 0;
  // Pulls the current branch (the back end checks the network itself).
  virtual asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> sync() = 0;
  // The listing owns what it uses: the remote-heads refresh gives it up at
  // its time limit and leaves it running, past this provider's life.
  virtual asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() = 0;
};

struct SyncContext {
  VosselService& service;
  SyncProvider& sync;
  VosselLoadProviders& loads;
  SignInQueries& queries;
  std::optional<vcs::ProgressSender> progress;
};

// One attempt: refuses during a merge (MergeInProgress), pulls under an
// operation guard, records conflicts as the active operation, refreshes.
// The tree and changes loads run side by side, the tree's on a thread of its
// own that the calling thread waits for: the caller must hold nothing that
// the loads take.
asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> service_sync_action(SyncContext context);

// The sync instance of the sign-in retry around service_sync_action.
asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> sync_vossel_project(SyncContext context);

}  // namespace tw2::vossel_service
