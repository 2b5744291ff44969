#pragma once
// Which revision a branch switch moves to. The branch's local latest is
// compared with the server's latest: when the server is ahead and its line
// reaches the local latest (directly or as a merged-in parent), the switch
// follows the server; otherwise it stays on the local line and leaves two
// diverged lines to the synchronisation.
//
// Only a real not-found means "absent": a local latest that cannot be read
// is returned as an error, so the server's line is never followed and the
// branch head never moved because the local one was unreadable. A server
// that cannot be reached, or answers with an error, is logged and the local
// line used when there is one; without one, the error is returned.
//
// The search along the server's line is bounded: revision numbers fall
// along a line, so it never needs more steps than the two numbers apart.
//
// Log lines: target "vossel_revision::repository" (the search's
// "vossel_revision::find"), information level. Event 77 once the outcome is
// decided.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/repository/open_repository.hpp"
#include "vossel/repository/repository_errors.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::branch_switch {

using repository::RepositoryError;
template <class T>
using SwitchResult = std::expected<T, RepositoryError>;
using sync::BranchId;
using sync::Hash32;

inline constexpr std::uint32_t kSwitchTargetEvent = 77;
inline constexpr std::uint32_t kBranchSwitchedEvent = 78;
inline constexpr const char* kSwitchLogTarget = "vossel_revision::repository";

struct SwitchOutcome {
  std::uint32_t remote_sync = 0;  // 1: the switch follows the server's line
  Hash32 new_local_latest{};      // what the branch's local latest names afterwards
  Hash32 remote_latest{};         // zero: none, or not consulted
  Hash32 target{};                // what the working copy is brought to
  bool operator==(const SwitchOutcome&) const = default;
};

// Events 77 and 78 carry the same fields.
using SwitchEvent = storage::BranchSwitchEvent;

// True for the all-zero revision, which means none.
bool is_none(const Hash32& revision);

// An information-level line under `target`, formatted only when admitted.
void log_info(const char* target, std::string_view message);

void send_switch_event(std::uint32_t kind, const BranchId& branch, std::string_view name,
                       const SwitchOutcome& outcome);

// The call's settings the switch reads; `current()` from the call's context.
struct SwitchSettings {
  bool local_only = false;  // either offline setting
  bool remote_only = false;
  bool dry_run = false;
  bool force = false;
  static SwitchSettings current();
  history::RevisionLookupSource lookup_source() const;
};

struct SwitchTargetRequest {
  BranchId branch{};
  std::string name;         // as the branch's metadata gives it
  Hash32 branch_point{};    // revision of the nearest parent entry; zero without
  std::optional<std::string> revision;  // a revision specifier
  SwitchSettings settings;
};

// Decides the outcome and sends event 77 with it. Failures:
// - frame "Invalid revision": the given revision cannot be resolved or its
//   state opened; `Internal` "Given revision is not on the target branch"
//   when it records another branch and is not the branch point;
// - frame "Failed to load local latest revision": the local latest cannot
//   be read (other than by a real not-found) or its state cannot be opened;
// - frame "Failed to load remote branch latest revision": no local latest
//   and the server cannot be reached or answers with an error;
// - `BranchNotFound` with the name: neither a local latest nor the server's.
// A branch only the server has is registered (register_remote_branch)
// after event 77 was sent.
// Registers a branch only the server has, with `latest` as its head: the
// server's listing gives its name, metadata and parent stack (a listing that
// names no metadata block gets one made here from its fields, with the
// call's identity as creator); a parent that has no metadata here is
// registered first the same way (so a chain of server-only parents is
// registered from the oldest down). In a dry run nothing is written. Log "Created branch {} at revision {}" per branch.
// Failures: the listing's, with "Branch not found" (and "Failed to load
// branch metadata" for the branch itself); the records' with "Failed to
// create branch".
asio::awaitable<SwitchResult<void>> register_remote_branch(const branch::RepositoryHandle& handle, const BranchId& branch,
                                                           std::string_view name, const Hash32& latest, bool dry_run);

asio::awaitable<SwitchResult<SwitchOutcome>> switch_repository_branch(const repository::Repository& repository,
                                                                      const sync::SyncServices& services,
                                                                      const SwitchTargetRequest& request);

}  // namespace vossel::branch_switch
