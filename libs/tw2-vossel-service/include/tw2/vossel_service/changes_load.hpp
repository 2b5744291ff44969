#pragma once
// The changes load: brings the changes slot, the current-branch record and,
// before the first history load, a provisional pull state up to date with
// the working copy. Publishes nothing; callers publish the slices they
// changed.
//
// Loads of one project may overlap. Each takes a ticket of the slots when it
// starts, so a load that started earlier never replaces what a later one
// stored; and a result computed against an older remote revision of the same
// branch is rejected. Locks: one slot's lock at a time (current branch read,
// changes write, current branch write, lane sets read, pull state write).

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/tree_records.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel_service/disk_moves.hpp"
#include "tw2/vossel_service/parallel_stat.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

inline constexpr std::string_view kStateNotReadyText = "state not ready: still loading from cache";

// Status (scanning as `scan` says), disk-move detection, then
// `populate_changes`; a success clears the state's loading-from-cache flag.
// Fails with the status call's error; nothing is stored then.
asio::awaitable<std::expected<void, vcs::VcsError>> load_changes(VosselService& service, VosselProvider& provider,
                                                                 bool scan, vossel::LogScope scope = {});

// Stores the changes state of `status` (with `moves` as its map of moved
// files), its current-branch record and, while no lane sets exist, the
// provisional pull state. A rejected result succeeds and stores nothing.
// Fails with "vossel load_changes: stat task join: {}" when the stat step
// cannot run. `ticket` is the changes slot's ticket taken when the load
// started (none: take one now).
asio::awaitable<std::expected<void, vcs::VcsError>> populate_changes(VosselService& service, VosselStatus status,
                                                                     MoveMap moves,
                                                                     std::optional<std::uint64_t> ticket = {});

// "wc:{size}_{mtime_ms}:{path}".
std::string working_copy_thumbnail_key(std::uint64_t size, std::int64_t mtime_ms, std::string_view path);

// The changes-tree inputs of a status, one per entry in order, with the stat
// results (by relative path) where a file was stat'ed.
std::vector<git::TreePathRecord> change_records(const std::filesystem::path& root, const VosselStatus& status,
                                                const std::vector<StatResult>& stats);

// The pull state before a history load: the revision-number differences,
// each 0 when negative, strategy Merge, everything else empty.
PullStateInfo provisional_pull_state(const VosselStatus& status);

// True when a result with `status` must not replace `cached` (same branch,
// a remote revision that is known and lower than the cached one).
bool remote_revision_older_than_cached(const VosselStatus& status, const std::optional<VosselBranchInfo>& cached);

// The refusal of actions while the state shown comes from the snapshot.
std::expected<void, vcs::VcsError> require_state_ready(const VosselState& state);

}  // namespace tw2::vossel_service
