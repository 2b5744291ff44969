#pragma once
// Staging what vanished from the working tree: a path the staged tree still
// holds is gone from disk, so its nodes are staged as deleted, except what
// staging must not delete on that ground alone:
//   - a link node (its mount may simply be absent; the link stays);
//   - a child the repository filter keeps out of staging (it was never
//     staged from disk, so its absence says nothing); ignored children that
//     the revision the staged tree was built on holds are tracked and are not
//     kept out by the ignore rules;
//   - an empty directory outside the view, and an ignored empty directory
//     that the base revision does not hold.
// A directory with a kept child is kept itself (not marked); the answer tells
// the caller whether anything was kept.
//
// Runs as one task; recursion goes through nested tasks. Marks take the block
// locks of the state tree; the tally and the touched set are shared safely.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/state/node_changed.hpp"

namespace vossel::stage {

// What a vanished-subtree delete reads besides the tree: the revision the
// staged tree was built on (through `base`) and the repository filter.
struct VanishedContext {
  state::State& state;
  const state::StoreAccess& access;
  state::ReferenceStateCache& base;
  const filter::RepositoryFilter& filter;
  StagingTally& tally;
  TouchedSet* touched = nullptr;
  // Only the view rules keep children out (the ignore rules are not asked).
  bool view_only = false;
};

// Gives true when something at or below `path` was kept. `position` is the
// filter position of `path`. Errors: those of `stage_delete_node`, "Failed to
// list directory node children", "Failed to read the revision the staged
// tree was built on".
asio::awaitable<StageResult<bool>> stage_vanished_subtree_delete(const VanishedContext& context, NodeId node,
                                                                 std::uint16_t node_flags, std::uint16_t staged_bits,
                                                                 const state::PathValue& path,
                                                                 const filter::FilterPosition& position);

}  // namespace vossel::stage
