#pragma once
// The conflict operations of an interrupted merge, cherry-pick or revert:
// resolve (as the working copy stands), resolve mine, resolve theirs,
// unresolve and abort. Each is one engine call in the frame of
// call_frame.hpp, then the store flush, then (failures only) the
// locked-working-file classification. None retries, checks its paths or
// refreshes project state: the flows of resolve_flows.hpp do that.
//
// Every member blocks the calling thread until the flush has run. A member
// of the wrong kind fails with the engine's "Invalid merge type" in the
// error's display text, which the flows rely on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"

namespace tw2::vossel {

// The kind of interrupted operation a member acts on.
enum class ConflictOperationKind : std::uint8_t { Merge, CherryPick, Revert };

// What a member does with the interrupted operation.
enum class ConflictAction : std::uint8_t { Resolve, ResolveMine, ResolveTheirs, Unresolve, Abort };

// A member's fixed identity: its log name ("merge-resolve-mine") and the
// number that names its engine operation to the call delegation when the
// call runs in the separate service process.
struct ConflictCallSpec {
  std::string_view log_name;
  std::uint32_t service_call_number = 0;
};
ConflictCallSpec conflict_call_spec(ConflictOperationKind kind, ConflictAction action);

// Inputs every member shares. `paths` are absolute or relative to
// `repository_root`; they are ignored by the abort members.
struct ConflictCallInputs {
  std::filesystem::path repository_root;
  std::string identity;  // the engine identity; empty: none
  std::vector<std::string> paths;
};

// Runs the member (`kind`, `action`). A merge abort passes no link and
// `ignore_links` clear. Cancellation of `log_scope` gives `Cancelled` after
// the flush (the engine call is awaited, not abandoned: all are writes).
std::expected<void, vcs::VcsError> run_conflict_call(ConflictOperationKind kind, ConflictAction action,
                                                     const ConflictCallInputs& inputs, const LogScope& log_scope);

// The named members, each `run_conflict_call` with its kind and action.
std::expected<void, vcs::VcsError> backend_merge_resolve(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_merge_resolve_mine(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_merge_resolve_theirs(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_cherry_pick_resolve(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_cherry_pick_resolve_mine(const ConflictCallInputs& in,
                                                                    const LogScope& scope);
std::expected<void, vcs::VcsError> backend_cherry_pick_resolve_theirs(const ConflictCallInputs& in,
                                                                      const LogScope& scope);
std::expected<void, vcs::VcsError> backend_revert_resolve(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_revert_resolve_mine(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_revert_resolve_theirs(const ConflictCallInputs& in,
                                                                 const LogScope& scope);
std::expected<void, vcs::VcsError> backend_merge_unresolve_paths(const ConflictCallInputs& in,
                                                                 const LogScope& scope);
std::expected<void, vcs::VcsError> backend_cherry_pick_unresolve(const ConflictCallInputs& in,
                                                                 const LogScope& scope);
std::expected<void, vcs::VcsError> backend_revert_unresolve(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_merge_abort_call(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_cherry_pick_abort(const ConflictCallInputs& in, const LogScope& scope);
std::expected<void, vcs::VcsError> backend_revert_abort(const ConflictCallInputs& in, const LogScope& scope);

}  // namespace tw2::vossel
