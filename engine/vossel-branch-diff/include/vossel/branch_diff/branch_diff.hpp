#pragma once
// The branch diff of a merge: a source branch revision against a target
// branch revision over their diff base (common_ancestor.hpp), as the stream
// of three-way diff items (vossel/change/three_way_diff.hpp) the caller
// reads from its own bounded channel. The diff runs as a task beside the
// forwarding, into an inner channel of 256 items, so neither side runs more
// than one channel ahead of the other. Ending (success or failure) drops the
// caller's sending end, which ends the caller's stream; the result tells
// whether the stream was complete.
//
// With automatic resolution on, a conflict whose two changes name the same
// path and whose theirs version is text is merged three ways; a clean merge
// replaces the conflict by its mine change with the flags 0x16 added, the
// merged text stored as content and named by the change's address. The
// three versions are written to files made exclusively (mode 0600, never
// through a link) in the engine's own temporary folder, named "base-",
// "mine-" or "theirs-" with 16 random letters or digits and ".~vosseltemp",
// and removed afterwards. A version file that cannot be made is logged
// ("Auto resolve failed - conflict remains: Failed to create {}: {}", the
// file and the system's reason) and the conflict goes on. A version that
// cannot be read back, or a merged text that cannot be stored, is logged
// ("Auto resolve failed for base {}, mine {}, theirs {} - conflict remains:
// {}") and the conflict goes on, as it does after a merge that leaves
// markers ("Auto resolved with conflict markers for base {}, mine {},
// theirs {} - conflict remains").
//
// Log lines: target "vossel_revision::branch".

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "vossel/branch/branch_records.hpp"
#include "vossel/change/three_way_diff.hpp"

namespace vossel::branch {

inline constexpr std::size_t kBranchDiffChannelCapacity = 256;
inline constexpr std::uint16_t kAutoResolvedFlags = 0x16;

struct BranchDiffRequest {
  RepositoryHandle repository;
  BranchId source_branch{};
  Hash32 source_revision{};
  BranchId target_branch{};
  Hash32 target_revision{};
  change::ThreeWaySender output;
  bool force = false;         // handed to the three-way diff
  bool auto_resolve = false;  // merge conflicting texts
  // The engine's own temporary folder (made 0700 when missing); required
  // with `auto_resolve`.
  std::filesystem::path temp_folder;
};

// The engine's temporary folder of a repository folder: "tmp" in it.
std::filesystem::path engine_temp_folder(const std::filesystem::path& engine_folder);

// Failures: the diff base's; `Divergent` for a zero base; the three-way
// diff's with "Failed to calculate branch diff"; `Internal` "diff3 channel
// closed" when the caller stopped reading; a conflict's node block that
// cannot be read.
asio::awaitable<BranchResult<void>> run_branch_diff(BranchDiffRequest request);

// The replacement of a conflict (none: it goes on unchanged). Only a version
// whose node block cannot be read fails.
asio::awaitable<BranchResult<std::optional<state::NodeChange>>> auto_resolve_conflict_entry(
    const change::ConflictPair& conflict, const state::StoreAccess& access, const std::filesystem::path& temp_folder);

}  // namespace vossel::branch
