#pragma once
// Bringing a Vossel working copy to a revision ("sync") and emptying its
// staged state ("unstage-all"). Both end like every working-copy operation:
// the store is flushed whatever the outcome, a failure passes the
// locked-file classification, and a flush failure after a success is
// reported instead of the success.
//
// Blocking: each returns once its engine call and the flush are done.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel {

// What a change operation is lent: the repository root, the identity of its
// `globals` records (empty: none) and the running operation's scope.
using ChangeOpContext = BackendReadContext;

struct SyncInput {
  std::optional<std::string> revision;  // none: the branch's latest on the server
  bool reset = false;
  bool forward_changes = false;
};

// Each 0 when its event did not occur.
struct SyncOutcome {
  std::uint64_t first_number = 0;   // current revision number of the last summary (kind 178)
  std::uint64_t second_number = 0;  // target revision number of the last summary
  std::uint64_t update_counter = 0; // paths realized so far in the last files-update event (kind 180)

  bool operator==(const SyncOutcome&) const = default;
};

inline constexpr std::uint32_t kSyncSummaryEventKind = 178;
inline constexpr std::uint32_t kFilesUpdateEventKind = 180;

// Walks `events` in order: each kind 178 overwrites the two numbers, each
// kind 180 the counter.
SyncOutcome sync_outcome_from_events(std::span<const ::vossel::client::VosselEvent> events);

// Log name "sync". Without a target revision the reachability gate runs
// first (its failure is returned unlogged and unflushed) and the call may use
// the server whatever the local-only decision says; with one, the standard
// `globals` record. A failure is classified, then hinted with "pulling"
// (exit code 44 or a staged-state text: "Commit or revert your changed files
// before pulling"). `view`: the view filter file for the engine (empty: the
// current view is kept).
std::expected<SyncOutcome, vcs::VcsError> backend_sync(const ChangeOpContext& context, const SyncInput& input);

// The sync call itself with the standard `globals` record and `view`; the
// caller hints failures with its own action. Used by the view filter change.
std::expected<SyncOutcome, vcs::VcsError> backend_sync_with_view(const ChangeOpContext& context,
                                                                 const SyncInput& input, const std::string& view,
                                                                 std::string_view hint_action);

// Log name "unstage-all": unstages the whole working copy (one empty path).
std::expected<void, vcs::VcsError> backend_unstage_all(const ChangeOpContext& context);

// The status query with a full working-copy scan, its result unchanged.
std::expected<BackendStatus, vcs::VcsError> backend_status_scanned(const ChangeOpContext& context);

}  // namespace tw2::vossel
