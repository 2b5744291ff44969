#pragma once
// What every resolution of a staged merge stands on: the kind of merge the
// staged state is in (and the command that aborts it), the link mounts of
// the merge's two sides, computed at most once per call, and the walk that
// collects the staged-merge paths below a node.
//
// The walk refuses what cannot be resolved path by path: a link whose mount
// type changed, a conflicted folder inside a linked repository, and a
// conflicted folder standing exactly where either side mounts a link. Such a
// merge can only be aborted, so the message names the abort command.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/merge_resolve/merge_links.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::merge_resolve {

enum class MergeKind : std::uint8_t { None = 0, Merge = 1, CherryPick = 2, Revert = 3 };

MergeKind merge_kind_of(const state::StateHeader& header);

// "vossel branch merge abort", "vossel revision cherry-pick abort" or
// "vossel revision revert abort".
std::string_view abort_command_for(MergeKind kind);

// One side of the merge: its state and the paths where it mounts links, in
// the order the state lists them.
struct MergeSide {
  std::vector<std::string> mounts;
  state::SharedState state;
};

struct MergeSides {
  MergeSide mine;
  MergeSide theirs;
};

// Shared by every task of one resolution call.
struct MergeLinkContext {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState staged;
  std::string abort_command;  // from the staged state's kind at creation

  storage::AsyncMutex fill_lock;
  std::optional<MergeSides> sides;  // filled once, under `fill_lock`
};

std::shared_ptr<MergeLinkContext> new_merge_link_context(std::shared_ptr<const state::StoreAccess> access,
                                                         state::SharedState staged);

// The sides, computed on the first successful call. The local side is the
// state the staged state was built on, the incoming one the state it merges
// in. A failure leaves nothing behind, so the next call tries again. Errors:
// contexts "Failed to deserialize revision state", "Failed to collect the
// link mounts of the merge".
asio::awaitable<ResolveResult<MergeSides>> load_merge_sides(MergeLinkContext& context);

// The state the merge brings in. A cherry-pick or revert records no second
// parent: its merge metadata names the picked revision, or the reverted one,
// whose parent is what the revert brings back. Errors: context "Failed to
// deserialize revision state".
asio::awaitable<ResolveResult<state::Hash32>> incoming_side_state(const state::StoreAccess& access,
                                                                  const state::StateHeader& header);

// Where the walk runs: without a context nothing is refused.
enum class WalkPosition : std::uint8_t { None, ParentRepository, InsideLinkedRepository };

struct StagedLinkEntry {
  std::string path;
  state::NodeId child = 0;
  state::NodeAddress address{};
};

struct MergeWalkResult {
  std::vector<std::string> paths;  // walk order
  std::vector<StagedLinkEntry> links;
  bool conflict = false;  // some entry stands for a conflicted node
};

struct MergeWalk {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;
  // Only conflicts not yet resolved, rather than every staged-merge file.
  bool only_unresolved_conflicts = false;
  // A conflicted folder with no conflict below it is one entry of its own.
  bool directory_stands_for_itself = false;
  WalkPosition position = WalkPosition::None;
  std::shared_ptr<MergeLinkContext> context;  // required unless position is None
};

// Collects below `node` (whose path is `path`). Errors: context "Failed
// deserializing state node block", the two refusals, and those of
// `load_merge_sides`.
asio::awaitable<ResolveResult<MergeWalkResult>> collect_staged_merge_entries(const MergeWalk& walk, state::NodeId node,
                                                                              std::string path);

}  // namespace vossel::merge_resolve
