#pragma once
// Staged rebase of dirty paths: when an operation replaces the staged state
// by one built on another revision (switching branch, synchronising, and
// realising or rebasing a sync's changes), the working copy still holds the
// same local changes, so their dirty marks are carried over: the paths dirty
// in the old state are collected and marked dirty again in the new state,
// reading the working copy at that moment.
//
// Marking the paths (`apply_dirty_paths`) and loading the layer configuration
// belong to the working-tree code and the repository; they are handed in as
// `StagedRebaseSteps`.
//
// The staged anchor moves only once the carry-over has succeeded: to the
// target's new address, or to empty (the target is the staged state) when
// nothing was carried over. A failed carry-over leaves the old anchor, so
// the staged changes it names are never lost.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/state/dirty_walk.hpp"
#include "vossel/state/staged_anchor.hpp"

namespace vossel::state {

// Where a dirty path is read from the working copy (`source`) and where it
// is marked in the target state (`target`).
struct DirtyPathPair {
  PathValue source;
  PathValue target;
};

// A tree mounted under another path: dirty paths below `source_prefix` are
// carried to the same place below `target_prefix`.
struct RebaseScope {
  PathValue source_prefix;
  PathValue target_prefix;
};

// Both must be set.
struct StagedRebaseSteps {
  // Marks each pair's target dirty in `target` from the working copy, stores
  // the state and gives its address. `layers` and `apply` are passed through.
  std::function<asio::awaitable<StateResult<Hash32>>(SharedState target, std::vector<DirtyPathPair> pairs,
                                                     std::optional<std::vector<config::Layer>> layers, bool apply)>
      apply_dirty_paths;
  // The repository's layer configuration.
  std::function<asio::awaitable<StateResult<config::LayerConfig>>()> load_layer_config;
};

// The repository as the rebase sees it: its store access, the walk's filter
// and link opener, and the handed-in steps.
struct StagedRebaseContext {
  std::shared_ptr<const StoreAccess> access;
  DirtyWalkContext walk;
  StagedRebaseSteps steps;
};

struct StagedRebaseFlags {
  bool skip_staged = false;  // nodes carrying `Staged` are not collected
  bool apply = false;        // passed to `apply_dirty_paths`
};

// Each path paired with itself (shared, nothing copied).
std::vector<DirtyPathPair> dirty_paths_to_pairs(const std::vector<PathValue>& paths);

// One pair per path at or below `source_prefix` (exact bytes): (the rest
// below the prefix, that rest joined onto `target_prefix`). Other paths are
// dropped.
std::vector<DirtyPathPair> dirty_paths_into_scope(const std::vector<PathValue>& paths,
                                                  const PathValue& source_prefix, const PathValue& target_prefix);

// Carries the dirty paths of the state at `source` over to the state at
// `target`. Gives nothing when the source root has no dirty child, nothing
// was collected, or the target's address did not change; else the target's
// new address. Without a scope the repository's layers (when it has any) go
// to `apply_dirty_paths`. Errors: opening a state and collecting pass
// unchanged; "Failed to list layers"; "Failed to apply dirty paths during
// staged rebase".
asio::awaitable<StateResult<std::optional<Hash32>>> rebase_dirty_paths(const StagedRebaseContext& context,
                                                                       const Hash32& source, const Hash32& target,
                                                                       const std::optional<RebaseScope>& scope,
                                                                       StagedRebaseFlags flags);

// The same from the state the staged anchor names to `target`, without a
// scope. No anchor, or an anchor naming `target`: nothing, and no anchor is
// written. After a carry-over the anchor names the new address it gave
// ("Failed to serialize staged anchor" when that write fails), or is emptied
// when it gave nothing (a failure of that write passes). A failure of the
// anchor load or of the carry-over leaves the anchor as it was.
asio::awaitable<StateResult<std::optional<Hash32>>> rebase_staged_dirty_paths(const StagedRebaseContext& context,
                                                                              StagedAnchorStore& anchors,
                                                                              const Hash32& target,
                                                                              StagedRebaseFlags flags);

}  // namespace vossel::state
