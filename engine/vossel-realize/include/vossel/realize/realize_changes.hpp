#pragma once
// Writing a computed change list out to the working copy: the common last
// step of restores, merges, aborted merges, link and layer updates. The
// caller computes the changes and opens the file-system operation; nothing
// here compares trees.
//
// Deletions run first, deepest path first, one at a time on the calling
// task; then a producer streams the other changes into a bounded channel
// read by `realize_subtree`. A folder that cannot be removed yet (it still
// holds a move's source) is kept and removed again after the moves. With a
// stage target every realized path is also staged there.
//
// Nothing is rolled back: the first failure ends the run and leaves what was
// already written. A file is only ever written through a temporary file
// renamed over its final name, so a killed run leaves no partly written file
// under a final name, and a rerun completes it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/realize/realize_subtree.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::realize {

inline constexpr std::size_t kRealizeChannelCapacity = 200000;

// What one realization of a change list needs of the repository and the
// call. Fields may be added; none is removed.
struct ChangesRealization {
  std::shared_ptr<revision::FilesystemOperation> operation;
  // Where file contents are read, and how their modified times are keyed.
  read::ReadContext store;
  revision::ModifiedTimeKeyForm key_form;
  // The repository's filter; null admits every path.
  const filter::RepositoryFilter* filter = nullptr;
  // Where realized changes are also staged; null stages nothing.
  const stage::RestoreTarget* stage_target = nullptr;
  // Bookkeep deletions (progress, events, staging) without touching disk.
  bool leave_disk_alone = false;
  // Staging passes `StagedMerge` (0x410) instead of no flags.
  bool stage_as_merge = false;
  // The repository's one-byte option: 1 skips the pass that removes folders
  // emptied by the deletions.
  std::uint8_t skip_emptied_directories = 0;
  // Created by the caller, who may read its counters afterwards.
  std::shared_ptr<state::RealizeProgress> progress;
  // Syncs the repositories behind link nodes (realize_link.hpp); handed to
  // the subtree realizer. Without it a link item fails.
  const LinkRealization* links = nullptr;
};

// Realizes `changes` (read-only, shared with the caller). Errors: "Failed to
// remove file or directory from local file system {path}", "Recursion task
// failed", contexts "Failed deserializing state node block", "Failed during
// internal filesystem operation", "Failed to stage change", "Failed to remove
// link from the link registry"; and the first failure of `realize_subtree`.
asio::awaitable<RealizeResult<void>> realize_changes_to_disk(const ChangesRealization& run,
                                                             std::shared_ptr<const state::ChangeList> changes);

}  // namespace vossel::realize
