#pragma once
// The flag rules of settling the paths a merge staged: marking a staged
// merge resolved with one side, or giving a resolved conflict back its
// conflicted state. Resolving paths to a side on disk and in the staged
// tree is vossel/merge_resolve/staged_merge_resolution.hpp. The marks
// live in the staged node's flags alone (`StagedMerge` 0x410 with the
// conflict, resolved, mine and theirs bits of `MergeBits`); what lands in the
// working file is the merge's and the user's business, so nothing on disk is
// touched here. The caller stores the staged state afterwards.
//
// Each edit reads the node without a lock, then rewrites its flags under the
// exclusive lock of its block and marks the block dirty; a node discarded in
// between is `NodeNotFound`, never a silent success.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/state.hpp"

namespace vossel::stage {

using error_set::StageError;

// The side selector of a resolution: 0 takes the local side ("mine"); any
// other value is the merge kind whose incoming side ("theirs") is taken
// (1 a branch merge, 2 a cherry-pick, 3 a revert).
inline constexpr std::uint8_t kMergeSideMine = 0;

// What happened at one path.
enum class StagedMergeEdit : std::uint8_t {
  Changed,         // the flags were rewritten
  Unchanged,       // a staged merge, but the rewrite left it as it was
  NotStagedMerge,  // no node at the path, or one without `StagedMerge`
  InsideLink,      // the path runs into a linked repository
};

// Gives the node's new flags, or nothing to leave it alone.
using StagedMergeRewrite = std::function<std::optional<std::uint16_t>(std::uint16_t flags)>;

// Rewrites the flags of the staged merge node at `path` (repository-relative,
// '/'-separated; the empty path is the root, which is never a staged merge).
// Errors: block reads of the walk; `NodeNotFound` when the node was
// discarded before its rewrite.
asio::awaitable<std::expected<StagedMergeEdit, StageError>> edit_staged_merge_path(
    state::State& staged, const state::StoreAccess& access, std::string_view path, const StagedMergeRewrite& rewrite);

// The bits of `MergeBits` a staged merge node carries.
inline constexpr std::uint16_t kMergeConflictBit = 0x0800;
inline constexpr std::uint16_t kMergeResolvedBit = 0x1000;
inline constexpr std::uint16_t kMergeMineBit = 0x2000;
inline constexpr std::uint16_t kMergeTheirsBit = 0x4000;

// The flags of a staged merge node resolved with `side`: the side's bit
// replaces the other's, and a conflict is marked resolved.
std::uint16_t merge_flags_resolved_with(std::uint16_t flags, std::uint8_t side);

// A resolved conflict's flags with the resolution taken back (conflicted
// again); nothing for flags that hold no resolved conflict.
std::optional<std::uint16_t> merge_flags_unresolved(std::uint16_t flags);

}  // namespace vossel::stage
