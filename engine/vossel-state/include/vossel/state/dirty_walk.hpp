#pragma once
// The filtered dirty-node walk: finds the nodes of a state that carry
// working-copy changes and hands them, under the repository filter, to a
// collector. Only folders carrying `Dirty` are entered (dirty marking sets it
// on every ancestor of a changed node), so clean subtrees are never read.
// Links are followed into the states they designate up to link depth 8; a
// link met deeper is reported (when the report rule says so) but not
// entered. One walk serves two collectors:
//   - `DirtyPathList` (staged rebase, merge carry): every reported path;
//   - `CommitDirtySet` (commit): in-place entries (id, flags) for modified
//     nodes at link depth 0, paths for added, deleted and linked nodes.
// A walk runs as one task; node records are copied under their block's read
// lock; entries already collected stay when the walk fails.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vossel/state/path_lookup.hpp"
#include "vossel/state/repository_filter.hpp"

namespace vossel::state {

inline constexpr std::size_t kDirtyWalkInitialFrames = 32;

struct DirtyPathList {
  std::vector<PathValue> paths;
};

struct CommitDirtyNode {
  NodeId node = 0;
  std::uint16_t flags = 0;
  bool operator==(const CommitDirtyNode&) const = default;
};
struct CommitDirtySet {
  std::vector<CommitDirtyNode> nodes;
  std::vector<PathValue> paths;
};

using DirtyCollector = std::variant<DirtyPathList*, CommitDirtySet*>;

// What a walk needs beyond the state: the repository filter and the way to
// open a linked state.
struct DirtyWalkContext {
  std::shared_ptr<const RepositoryFilter> filter = admit_all_filter();
  LinkOpener open_link;  // empty: a dirty link to enter fails the walk
};

struct DirtyWalkOptions {
  bool skip_staged = false;    // nodes carrying `Staged` are not reported
  bool filter_bypass = false;  // every node admitted
};

// The walk from `start` (never reported itself) at `link_depth`, with the
// start folder's filter state. `path` names the start node and ends as it
// began. Errors: "Invalid node", `InvalidNodeHierarchy` (a child naming
// another parent, a looping sibling chain), "no way to open a linked
// repository" (a link to enter without an opener), and those of block loads,
// name reads, changed checks and linked-state opens.
asio::awaitable<StateResult<void>> walk_dirty_nodes(State& state, const StoreAccess& access,
                                                    const DirtyWalkContext& context, PathPair& path,
                                                    DirtyCollector collector, NodeId start, int link_depth,
                                                    FilterState start_filter, DirtyWalkOptions options);

// The filter state of the start path (all zero for a filter without rules).
FilterState dirty_walk_start_filter_state(const RepositoryFilter& filter, const PathPair& path);

// Both start at the root's filter state for `path` and link depth 0.
asio::awaitable<StateResult<void>> collect_dirty_paths(State& state, const StoreAccess& access,
                                                       const DirtyWalkContext& context, PathPair& path,
                                                       DirtyPathList& list, NodeId start, DirtyWalkOptions options);
asio::awaitable<StateResult<void>> collect_commit_dirty_nodes(State& state, const StoreAccess& access,
                                                              const DirtyWalkContext& context, PathPair& path,
                                                              CommitDirtySet& set, NodeId start,
                                                              DirtyWalkOptions options);

}  // namespace vossel::state
