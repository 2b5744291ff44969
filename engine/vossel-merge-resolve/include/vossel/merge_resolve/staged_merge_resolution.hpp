#pragma once
// Resolving chosen paths of the merge, cherry-pick or revert in progress by
// taking one side for them: each path's staged node and working-copy entry
// become the selected side's (restore_selected.hpp), folders stand for the
// staged-merge entries below them, paths inside linked repositories are
// settled there (link_resolution.hpp), and the staged state and its anchor
// are stored.
//
// Events: 103 with the number of paths first; 105 with the counts of what
// was restored (folders and files modified, added, deleted, moved, then the
// sum); 106 with the repository and the new staged state once stored; 132
// for each path ignored (outside the working tree, reached through a link
// whose target lies outside it, not in the staged state, a file that is no
// staged merge). Nothing is stored when nothing was
// restored; under the call's dry run the staged state is stored but the
// anchor keeps its value.
//
// Runs inside the caller's working-copy file-system operation, on the
// caller's task. A failure leaves the stored staged state and anchor as they
// were (but for linked repositories already settled); files restored before
// it stay restored.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vossel/merge_resolve/link_resolution.hpp"
#include "vossel/merge_resolve/restore_selected.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::merge_resolve {

struct StagedMergeResolve {
  const repository::Repository* repository = nullptr;  // required
  stage::SharedStagingRepository staging;             // built from it
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::vector<std::string> paths;  // as the caller gave them: absolute, or relative to the working tree
  ResolveSide side = ResolveSide::Mine;
  const realize::LinkRealization* links = nullptr;  // brings changed link folders to disk
};

// Whether a resolved entry and a link mount overlap: equal, or one below the
// other by whole components; the empty path overlaps everything.
bool paths_overlap(std::string_view a, std::string_view b);

// Errors: "No merge in progress"; "A path left to the parent repository
// resolves into a linked repository"; "resolving a link mount type change at
// {} - abort with `{}`"; contexts "Failed to deserialize current revision
// anchor", "Failed to deserialize revision state", "Failed deserializing
// state node block", "Failed to serialize staged revision state", "Failed to
// serialize staged anchor"; and those of the walk, the link steps and the
// restore.
asio::awaitable<ResolveResult<void>> resolve_staged_merge_paths(StagedMergeResolve request);

}  // namespace vossel::merge_resolve
