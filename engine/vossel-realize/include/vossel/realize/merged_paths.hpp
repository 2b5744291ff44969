#pragma once
// Writing all conflicting paths of a merge into the working copy. The merge
// has realized its non-conflicting changes already; here the folders that
// hold the conflicting paths are staged first (as merged folders), then every
// entry runs `realize_merge_change` as a task of its own, at most 1001 at
// once. The first failure ends the run once the running tasks have ended;
// entries not started by then are not started, and nothing is rolled back.
//
// A merge across a linked repository merges that repository on its own;
// `map_change_through_link` brings its changes to the working copy's paths
// before they are realized here.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "vossel/realize/merge_results.hpp"

namespace vossel::realize {

inline constexpr std::size_t kMaxPendingMergeTasks = 1000;

// The folders staged before the entries, in staging order: the parents of
// both sides' target paths (the incoming side's only when its path differs),
// visited from the greatest path down, each with its ancestors first, and
// none twice in a row or after a deeper folder below it. Paths without '/'
// give none.
std::vector<state::PathValue> merge_directories_to_stage(const MergeEntryList& entries);

// Realizes every entry of `entries` with `run` (see merge_results.hpp), with
// `run.progress` reported periodically while it runs (event 180) and once
// more at the end of a successful run; a null `run.progress` gets a fresh
// record. With a stage target, the folders of merge_directories_to_stage are
// staged first, one at a time, as folders flagged `StagedMerge`. Errors: the
// first entry's failure; "Failed to stage change" for a folder; "Recursion
// task failed" for a task that ended abnormally.
asio::awaitable<RealizeResult<void>> realize_merged_paths(MergeRealization run,
                                                          std::shared_ptr<const MergeEntryList> entries);

// `change` of a linked repository's merge brought to the working copy's
// paths: the side that names a node (`to`, else `from`) is located below
// the exposed folder `exposed` of its state (empty: the whole repository)
// and its path below it is joined onto `link_path`. Gives nothing when that
// node lies outside the exposed folder or cannot be looked up. Both paths of
// the copy become the mapped path, except that a Move maps its `from` side
// separately (the empty path when that lies outside). Everything but the two
// paths is copied unchanged. Never fails.
asio::awaitable<std::optional<state::NodeChange>> map_change_through_link(const state::NodeChange& change,
                                                                          state::PathValue exposed,
                                                                          state::PathValue link_path);

}  // namespace vossel::realize
