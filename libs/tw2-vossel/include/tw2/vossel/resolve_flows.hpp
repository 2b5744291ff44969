#pragma once
// The flows on an interrupted merge, cherry-pick or revert of a project:
// resolving a conflicted path as the working copy holds it, marking paths
// unresolved and aborting (taking one side is the service's
// `resolve_conflicts_with_side`). Each picks the kind of the interrupted operation
// the same way (`choose_conflict_kind`) and tries the next kind once when
// the engine answers "Invalid merge type"; the last result counts.
//
// All block the calling thread. The service's operation guard is held
// around the engine calls only; the changes reload and the publication
// run after it is released.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/resolve_ops.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

// True when the error's display text contains "Invalid merge type" (exact
// case, anywhere).
bool is_invalid_merge_type_error(const vcs::VcsError& error);

// The first member kind to run and the one to fall back to on "Invalid
// merge type" (none: no retry). A revert recorded as the active operation
// wins; else a merge when the status reports one; else a cherry-pick.
struct ConflictKindChoice {
  ConflictOperationKind first = ConflictOperationKind::CherryPick;
  std::optional<ConflictOperationKind> fallback;
};
ConflictKindChoice choose_conflict_kind(const std::optional<ActiveOperation>& active, bool merge_in_progress);

// Runs `action` for the choice: the first kind, then at most one fallback.
std::expected<void, vcs::VcsError> run_conflict_call_with_fallback(const ConflictKindChoice& choice,
                                                                   ConflictAction action,
                                                                   const ConflictCallInputs& inputs,
                                                                   const LogScope& log_scope);

// How the user settles a conflicted path without taking a side. `Content`
// writes its bytes as the file's new content, then treats the path as
// resolved.
struct ConflictResolution {
  enum class Case : std::uint8_t { Resolved = 2, Content = 3 };
  Case which = Case::Resolved;
  std::string content;  // `Content` only
};

// Settles one conflicted path (absolute, or relative to the project root).
// `Resolved` and `Content` mark the path resolved as the working copy holds it, after
// `Content` wrote its bytes (creating or replacing the file), then reload the
// changes and publish the changes slice.
//
// The `Content` target must lie strictly below the project root, or below
// `app_temp_folder` when one is given (links resolved); any other target,
// and a failed write, is `Internal` "write resolved content: {reason}" with
// nothing else done. A written file stays when a later step fails.
std::expected<void, vcs::VcsError> resolve_conflicted_path(
    VosselServiceHooks& service, const BackendQueries& queries, const std::string& path,
    const ConflictResolution& resolution, const LogScope& log_scope,
    const std::optional<std::filesystem::path>& app_temp_folder = std::nullopt);

// Returns resolved paths to the conflicted state: the status probe, the
// guard, the unresolve member of the chosen kind with its fallback, the
// guard released, `load_changes` (scan set) and the changes slice
// published. The active operation is left as it is.
std::expected<void, vcs::VcsError> backend_merge_unresolve(VosselServiceHooks& service, const BackendQueries& queries,
                                                           const std::vector<std::string>& paths,
                                                           const LogScope& log_scope);

inline constexpr std::string_view kAbortBlockedText =
    "Aborting would discard uncommitted changes that are not part of this merge. Commit or revert them first, "
    "then abort.";

struct AbortAborted {};
// The user-facing text of the `AbortBlocked` error built from the blocking text.
struct AbortBlockedOutcome {
  std::string text;
};
struct AbortFailed {
  vcs::VcsError error;
};
using AbortOutcome = std::variant<AbortAborted, AbortBlockedOutcome, AbortFailed>;

// A status entry that an abort would lose: its fourth flag set, its third
// clear and its state between 1 and 5. A conflict the user settled belongs
// to the merge and never blocks, as it did not while it was conflicted.
bool is_abort_blocking_entry(const ScannedStatusEntry& entry);

// Abandons the interrupted operation: the scanning status query (a blocking
// entry ends it blocked, with no guard and no engine call), the guard, the
// abort member of the chosen kind with its fallback, the guard released;
// on success the active operation is cleared, the state reload,
// `load_changes` and the history reload all run (the first failure in that
// order is the outcome), then the changes and tree slices are published.
AbortOutcome backend_merge_abort(VosselServiceHooks& service, const BackendQueries& queries,
                                 const LogScope& log_scope);

}  // namespace tw2::vossel
