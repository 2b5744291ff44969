#pragma once
// What cloning an instance exchanges between its two steps: the probe's
// answer (how the clone can be made), the walk state the caller shares with
// a running clone, and the clone's totals.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "vossel/io/clone_walk.hpp"

namespace vossel::working_copy {

// Directories below the instance root (relative, '/'-separated) that lead to
// repositories nested in the instance; the clone descends them instead of
// cloning them whole, so a nested repository's own store is never shared.
using NestedRepositorySet = std::set<std::string, std::less<>>;

// The walk modes a probe hands to the clone.
inline constexpr std::uint8_t kCloneWalkModeClone = 0;  // clone each file copy-on-write
inline constexpr std::uint8_t kCloneWalkModeCopy = 3;   // copy each file's data

// The volumes share blocks: files are cloned copy-on-write.
struct CloneProbeClone {
  std::shared_ptr<const NestedRepositorySet> nested_repositories;  // empty in dry-run mode
  std::uint8_t mode = kCloneWalkModeClone;
};

// Files have to be copied; what the caller needs to decide whether to go on.
struct CloneProbeCopy {
  std::string reason;              // why the volumes cannot share blocks
  std::uint64_t free_bytes = 0;    // free space on the destination's volume
  std::uint64_t instance_bytes = 0;  // the instance's size in the destination's blocks
};

// Copy without asking: never produced by a probe, accepted by the clone.
struct CloneProbeCopyPlain {};

// The provider cannot clone instances; the clone fails with `message`.
struct CloneProbeRefused {
  std::string message;
};

using CloneProbe = std::variant<CloneProbeClone, CloneProbeCopy, CloneProbeCopyPlain, CloneProbeRefused>;

// Shared between the caller and a running clone: its stop flag (set by the
// caller to end the clone early, or by the walk on its first error) and its
// counters. Atomic, so unlocked.
using CloneWalkState = io::CloneCounters;

// What a finished clone did.
struct CloneTotals {
  std::uint64_t cloned = 0;       // entries cloned: files, links
  std::uint64_t copied = 0;       // files whose data was copied
  std::uint64_t directories = 0;  // directories created at the destination
  bool operator==(const CloneTotals&) const = default;
};

// What a provider's clone slots are asked about. `walk` may be empty: the
// clone then keeps its own state and cannot be stopped early.
struct CloneRequest {
  std::string working_tree;   // the instance's working-tree root
  std::string engine_folder;  // its engine folder
  std::string destination;    // the new instance's folder
  std::shared_ptr<CloneWalkState> walk;
  bool copy_refused_clones = false;  // copy files whose clone the volume refuses
};

}  // namespace vossel::working_copy
