#pragma once
// The body of the engine's branch switch call: moves an instance from its
// current branch to another one. It resolves the branch (name or 32-digit
// id), chooses the target (switch_target.hpp), refuses over staged changes
// unless forced or resetting, brings the working copy to the target through
// the synchronisation (which keeps local edits that the target leaves
// alone, refuses with `LocalModifications` where the target would overwrite
// them, and discards them with `reset`), records the branch's new latest and
// the instance's anchors, and switches the layers along (layer_switch.hpp).
//
// Runs under the repository's write token, held by the call frame. Nothing
// is rolled back: a failure after the working copy moved leaves it at the
// target with the records written so far.
//
// Log lines: target "vossel_revision::branch" for the name check, else
// "vossel_revision::repository". Events 77 and 78 (switch_target.hpp).

#include <filesystem>

#include "vossel/repository/call_frame.hpp"
#include "vossel/switch/switch_target.hpp"
#include "vossel/sync/sync_request.hpp"

namespace vossel::branch_switch {

// Reads the call's settings (`SwitchSettings::current()`). Failures:
// - `InvalidArguments` "Unable to reset local changes in a branch switch on a
//   provider that holds whole revisions" (reset without bare on such a provider);
// - frame "Invalid branch": the text names no branch or its metadata, its
//   name included, cannot be read (`services.branch_metadata`);
// - the target choice's errors unchanged;
// - `InvalidArguments` "Unable to switch branch when there is a staged state";
//   frames "Failed to deserialize staged state", "Failed to check staged nodes";
// - frame "Failed to synchronize state during branch switch" over the
//   synchronisation's error (`LocalModifications` when local edits would be lost);
// - frame "Failed to store the new latest revision for branch" (also when the
//   branch moved since it was read);
// - frame "Failed to serialize repository anchor";
// - the layer switch's errors unchanged.
asio::awaitable<SwitchResult<void>> switch_branch(const repository::Repository& repository,
                                                  const sync::SyncServices& services,
                                                  const sync::VosselBranchSwitchArgs& args);

// The public call: runs `switch_branch` in the writing form of the call
// frame for the working copy at `repository_path` (span
// "vossel::branch::switch", arguments logged in their debug form).
asio::awaitable<repository::CallOutcome> switch_branch_call(sync::VosselBranchSwitchArgs args,
                                                            std::filesystem::path repository_path,
                                                            sync::SyncServices services);

}  // namespace vossel::branch_switch
