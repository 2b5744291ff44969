#pragma once
// The branch listings of a Vossel project ("branch-list" from the local
// store, "branch-list-remote" from the server) and the reachability gate
// every server operation passes first. All block the calling thread.
//
// Listings go to the engine's `vossel::branch::list` through a process-wide
// entry that tests may replace (a server's rows without a server).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kBranchEntryKind = 15;

struct BranchEntry {
  std::string id;      // 32 hex digits
  std::string name;
  std::string latest;  // 64 hex digits
  std::string detail;  // the event's third text
  std::int64_t timestamp = 0;  // seconds, rounded towards negative infinity
  bool flag = false;           // the current branch
  std::uint8_t kind = 0;       // 1: listed from the remote

  bool operator==(const BranchEntry&) const = default;
};

// Kind 15 events as entries, in order; others skipped.
std::vector<BranchEntry> branch_entries_from_events(std::span<const VosselEvent> events);

using ::vossel::client::branch::VosselBranchListArgs;

using BranchListEntry = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals, VosselBranchListArgs, ::vossel::client::VosselEventCallback)>;
// Replaces the process-wide listing entry; empty restores the engine's.
// Lock: its own mutex, held only to copy or replace it.
void install_branch_list_entry(BranchListEntry entry);
::vossel::client::VosselCall call_branch_list(::vossel::client::VosselGlobals globals, VosselBranchListArgs args,
                                              ::vossel::client::VosselEventCallback callback);

// "branch-list": the local store only (`local` set); works offline and does
// not pass the gate. No branch event: an empty list. `archived` asks the
// engine for the archived branches as well.
std::expected<std::vector<BranchEntry>, vcs::VcsError> backend_branch_list(const BackendReadContext& context,
                                                                         bool archived = false);

// "branch-list-remote": the gate first (its failure returned, nothing
// logged), then the server only (`remote` set).
std::expected<std::vector<BranchEntry>, vcs::VcsError> backend_branch_list_remote(const BackendReadContext& context);
// The same for a caller that stops waiting after `probe_limit`: the gate's
// probe is given up then (at the latest after its own 6 s), so a marked
// server that hangs holds the listing no longer than the caller waits.
std::expected<std::vector<BranchEntry>, vcs::VcsError> backend_branch_list_remote(const BackendReadContext& context,
                                                                                 std::chrono::milliseconds probe_limit);

// The name of the last kind 19 event, read as text (bytes that are no UTF-8
// replaced); none without one.
std::optional<std::string> branch_name_from_info_events(std::span<const VosselEvent> events);

// "branch-info": the name of `branch` as the engine describes it (the last
// kind 19 event), under a scope of its own that nothing cancels and that
// shows no progress. A failed call, or one without that event, gives none;
// the frame's end record is the only trace of a failure.
std::optional<std::string> backend_branch_info(const std::filesystem::path& repository_path,
                                               const std::string& identity, const std::string& branch);

// The service's local listing: its root and engine identity.
std::expected<std::vector<BranchEntry>, vcs::VcsError> provider_list_branches(const VosselServiceHooks& service,
                                                                              const LogScope& log_scope);

// The reachability gate: offline: "No network connection" (28); no server
// (none configured, or "vossel://localhost"): success; a server not marked
// unreachable: success without a probe; a marked one is probed (6 s on the
// monotonic clock): an answer (either value) in time unmarks it; a failure
// or the deadline gives "Could not reach the Vossel server at {address}."
// (28) and the mark stays.
std::expected<void, vcs::VcsError> require_server_reachable(const std::filesystem::path& repository_path);

// The probe the gate runs: true when the server answered within `limit`.
using ServerProbe = std::function<bool(const std::string& location, std::chrono::milliseconds limit)>;
inline constexpr std::chrono::milliseconds kReachabilityProbeLimit{6000};
// The gate with another probe (the environment probe otherwise).
std::expected<void, vcs::VcsError> require_server_reachable_with(const std::filesystem::path& repository_path,
                                                                 const ServerProbe& probe);

}  // namespace tw2::vossel
