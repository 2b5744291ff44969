#pragma once
// The steps through which the engine's link and merge code reaches the
// working copy: verifying a linked repository's incoming changes, preparing
// one verified step of the merge across links, and updating a link inside
// one file-system operation.
//
// The merge computation (common revision, three-way diff, the merge's own
// verification) and the link synchronisation belong to the merge and link
// code; they are handed in as calls. What is fixed here is the order of the
// steps, the file-system operation bracket around the working-copy part
// (started before it, finished exactly once after it, also when it failed;
// the body's error wins over a finish error), the flags a verified merge
// gives back and the error contexts.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "vossel/realize/merge_results.hpp"
#include "vossel/realize/verify_changes.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::realize {

inline constexpr const char* kLinkLogTarget = "vossel_revision::link";

// What a local verification needs of a linked repository and its working copy.
struct LinkedWorkingCopy {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<state_data::FileProbe> probe;
  working_copy::ModifiedTimeKeyForm key_form;
  // The working copy's current state, where it is mounted and its node there.
  state::NodeMapping current;
  state::LinkOpener open_link;
};

// The changes of `changes` that may be realized, sorted by path, verified
// with the report-only folder scan, without keeping local edits and without
// refreshing records. An empty list comes back as the very same list with
// nothing logged or read; otherwise the warning "Verifying {n} link changes
// with local file system" (target kLinkLogTarget) is logged first. Errors:
// the verification's, with the context "Failed verifying local file system".
// `source` only names, in the settings, what the changes come from.
asio::awaitable<RealizeResult<std::shared_ptr<const state::ChangeList>>> verify_link_changes_with_local_file_system(
    const state::Hash32& source, std::shared_ptr<const state::ChangeList> changes, LinkedWorkingCopy working_copy,
    bool apply_mode_only_changes);

// One step of the merge across links, as far as this layer sees it: the
// changes without conflict and the conflict pairs (incoming change first).
// `details` is the merge code's own and passes through untouched.
struct MergeStep {
  state::ChangeList changes;
  MergeEntryList conflicts;
  std::shared_ptr<const void> details;
};

struct MergeStepCalls {
  // Finds the common revision and computes the three-way merge from it.
  std::function<asio::awaitable<RealizeResult<MergeStep>>()> compute;
  // Verifies the step against the working copy, inside the open operation;
  // may mark changes `LocalMode` or `HoldsContent`.
  std::function<asio::awaitable<RealizeResult<void>>(std::shared_ptr<working_copy::FilesystemOperation>, MergeStep&)>
      verify;
};

// Removes the verification's marks from a verified step: `LocalMode` and
// `HoldsContent` on every change and on the local change of every conflict
// pair; the incoming change of a pair keeps its flags.
void clear_verification_flags(MergeStep& step);

// Computes the step (its failure is returned as it is, and no operation is
// started), then verifies it inside one file-system operation of `provider`
// and gives it back with the verification's marks cleared. Errors: start
// and finish failures with "Failed to start filesystem operation" / "Failed
// to finish filesystem operation"; the verification's own.
asio::awaitable<RealizeResult<MergeStep>> prepare_verified_merge(std::shared_ptr<const working_copy::FilesystemProvider> provider,
                                                                 MergeStepCalls calls);

struct LinkUpdateCalls {
  // Synchronises the link target; gives what `realize` needs.
  std::function<asio::awaitable<RealizeResult<std::shared_ptr<const void>>>()> sync_target;
  // Verifies and realizes the link's changes inside the open operation.
  std::function<asio::awaitable<RealizeResult<void>>(std::shared_ptr<working_copy::FilesystemOperation>,
                                                     std::shared_ptr<const void>)>
      realize;
};

// Synchronises the link target (its failure is returned as it is, and no
// operation is started), then realizes the link's changes inside one
// file-system operation of `provider`, with the bracket's contexts.
asio::awaitable<RealizeResult<void>> update_link_in_filesystem_operation(
    std::shared_ptr<const working_copy::FilesystemProvider> provider, LinkUpdateCalls calls);

}  // namespace vossel::realize
