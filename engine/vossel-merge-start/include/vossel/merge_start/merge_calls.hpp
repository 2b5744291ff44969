#pragma once
// The public merge calls on a working copy: each runs in the writing form
// of the engine call frame (vossel/repository/call_frame.hpp), which holds
// the repository's write token for the whole call, and hands back the call
// outcome.
//
//   call                          body
//   vossel::branch::merge_start   run_merge_start (merge_start.hpp)
//   vossel::branch::merge_abort   merge_abort (merge_abort.hpp)
//   vossel::branch::merge_resolve merge_resolve (merge_resolution.hpp)
//   vossel::branch::merge_unresolve merge_unresolve
//   vossel::revision::cherry_pick_abort, vossel::revision::revert_abort
//                                 discard_merge_state_for_pick with CherryPick / Revert

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/find/merge_state.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/call_frame.hpp"

namespace vossel::merge_start {

using find::VosselBranchMergeStartArgs;

struct VosselBranchMergeResolveArgs {
  std::vector<std::string> paths;
};
struct VosselBranchMergeUnresolveArgs {
  std::vector<std::string> paths;
};

// The merge request of the arguments: `branch` placed as the call's
// locality asks (branch::load_branch_head_and_metadata: locally, else on the
// server behind `connect`; context "resolving branch"), "*" in
// `inherit_metadata` selects all keys, the per-link paths and messages
// paired (lists of different lengths: "Invalid link message path"), and the
// scope: IgnoreLinks with `ignore_links`, else Link with a non-empty `link`,
// else AllLinks. The request reaches the server through `connect` (empty:
// local only).
asio::awaitable<MergeResult<MergeRequest>> merge_request_of(const repository::Repository& repository,
                                                            const VosselBranchMergeStartArgs& args,
                                                            branch::RepositoryHandle::RemoteConnector connect = {});

asio::awaitable<repository::CallOutcome> merge_start_call(VosselBranchMergeStartArgs args,
                                                          std::filesystem::path repository_path);
asio::awaitable<repository::CallOutcome> merge_abort_call(std::filesystem::path repository_path);
asio::awaitable<repository::CallOutcome> merge_resolve_call(VosselBranchMergeResolveArgs args,
                                                            std::filesystem::path repository_path);
asio::awaitable<repository::CallOutcome> merge_unresolve_call(VosselBranchMergeUnresolveArgs args,
                                                              std::filesystem::path repository_path);
asio::awaitable<repository::CallOutcome> cherry_pick_abort_call(std::filesystem::path repository_path);
asio::awaitable<repository::CallOutcome> revert_abort_call(std::filesystem::path repository_path);

}  // namespace vossel::merge_start
