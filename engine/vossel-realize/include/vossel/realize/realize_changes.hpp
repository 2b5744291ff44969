#pragma once
// Writing a computed change list out to the working copy: the common last
// step of restores, merges, aborted merges, link and layer updates. The
// caller computes the changes and opens the file-system operation; nothing
// here compares trees.
//
// Deletions run first, deepest path first, one at a time on the calling
// task; then a producer streams the other changes into a bounded channel
// read by `realize_subtree`. A link's folder goes with everything in it, so
// unless the run is forced it is first compared with the linked state: an
// edited or unknown file there refuses the run. A folder that cannot be removed yet (it still
// holds a move's source) is kept and removed again after the moves. With a
// stage target every realized path is also staged there.
//
// Damaged stored content does not leave the working copy half moved: unless
// every change is an Add (nothing on disk is replaced or removed), each file
// content to be written is first read from the local store and checked
// against its address, and damage ends the run before the first deletion.
// Otherwise nothing is rolled back: the first failure ends the run and
// leaves what was already written. A file is only ever written through a
// temporary file renamed over its final name, so a killed run leaves no
// partly written file under a final name, and a rerun completes it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "vossel/base/backoff.hpp"
#include "vossel/realize/realize_subtree.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::realize {

inline constexpr std::size_t kRealizeChannelCapacity = 200000;

// How a file or link that will not go is tried again: 2 ms doubling up to
// 500 ms, jitter up to half the delay (at most 100 ms), 10 retries.
inline constexpr base::RetryState kRemovalRetry{
    .current_delay_ms = 2, .max_delay_ms = 500, .attempt = 0, .max_attempts = 10, .jitter = 0.5f};

// What one realization of a change list needs: everything the subtree
// realizer takes (handed down to it as it is), and what only the deletions
// use. Fields may be added; none is removed.
struct ChangesRealization : SubtreeRealization {
  // The repository's one-byte option: 1 skips the pass that removes folders
  // outside the repository's view that the deletions left empty (a folder in
  // view goes only with a Delete of its own).
  std::uint8_t skip_emptied_directories = 0;
  // The repository's other gate of that pass, its filter's answer for the
  // root path: false, the pass does not run.
  bool filter_admits_root = true;
  // The repository's modified-time records; a removed path's record is
  // forgotten there. Null keeps none.
  const state::ModifiedTimeRepository* modified_times = nullptr;
  // Where the run's paths lie in the working copy those records describe:
  // a linked repository realized through a provider rooted at its link
  // folder keeps its records under the top repository's paths. Empty: the
  // run's paths are the records' paths.
  std::string modified_times_folder;
  // The retry policy of removals (tests shorten the delays).
  base::RetryState removal_retry = kRemovalRetry;
};

// Realizes `changes` (read-only, shared with the caller). Log lines (target
// "vossel_revision::fs::realize"): "Realize {} changes", "Deleted paths
// realized", "Modified/added paths realized", "Unable to unlink linked
// repository files at {}: {} (attempt {} of {}" per failed try on a link, and
// the error line (level 5, sent even with logging off) "The file system
// refused the rename of {} {}, which leaves the source in place; the first
// is {} to {}: {}". Errors: "Failed to
// remove file or directory from local file system {path}" (followed by
// ": the caller stopped waiting for the operation" when a wait between tries
// was cancelled; no further try is made), `LocalModifications`
// ("Local modifications prevent synchronization") for a deleted link whose
// folder holds edits and the run is not forced, "Recursion task
// failed", contexts "Failed deserializing state node block", "Failed during
// internal filesystem operation", "Failed to stage change", "Failed to remove
// link from the link registry", "Failed to check the stored content of {path}
// before changing the working copy" (over the integrity error); and the first
// failure of `realize_subtree`.
asio::awaitable<RealizeResult<void>> realize_changes_to_disk(const ChangesRealization& run,
                                                             std::shared_ptr<const state::ChangeList> changes);

}  // namespace vossel::realize
