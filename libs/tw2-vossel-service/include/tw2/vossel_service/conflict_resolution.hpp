#pragma once
// Resolving the conflicted files of an interrupted merge, cherry-pick or
// revert by taking one side: picks the engine operation that applies, runs it
// under an operation guard, reloads the changes and publishes [1 changes].

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/resolve_ops.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// One resolve operation of the back end; default: the engine's.
using ConflictCall = std::function<std::expected<void, vcs::VcsError>(
    vossel::ConflictOperationKind kind, vossel::ConflictAction action, const vossel::ConflictCallInputs& inputs,
    const vossel::LogScope& scope)>;

// The status's merge flag, or the status's error.
asio::awaitable<std::expected<bool, vcs::VcsError>> merge_in_progress(VosselProvider& provider);

// `theirs`: take the other side; clear: mine. A revert waiting for its
// conflicts (active operation Revert) runs only the revert form; a merge
// runs the merge form (sides exchanged when the merged revision is the
// current one), falling back to the cherry-pick form on "Invalid merge
// type"; otherwise the cherry-pick form, falling back to the revert form.
asio::awaitable<std::expected<void, vcs::VcsError>> resolve_conflicts_with_side(
    VosselService& service, VosselProvider& provider, std::vector<std::string> paths, bool theirs,
    ConflictCall call = &vossel::run_conflict_call);

}  // namespace tw2::vossel_service
