#pragma once
// The public calls that resolve paths of a merge, cherry-pick or revert in
// progress by taking one side for them (vossel/merge_resolve/
// staged_merge_resolution.hpp): the staged nodes and the working-copy
// entries become the side's.
//
// `resolve` is the common body. Every named form (`merge_resolve_mine` and
// the others below) runs the side step of its kind (vossel/merge/
// pick_steps.hpp) with `staged_merge_resolver`, which refuses another kind in
// progress with "Invalid merge type" and none with "No merge is in progress",
// before anything changes. Every form takes the repository's write token, opens
// the repository, runs inside one working-copy file-system operation, makes
// what it stored durable, gives up its handle, logs the command ("vossel::util")
// and completes with the result record: code 0, else the error kind's code,
// message and trace.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vossel/error_set/error_record.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/merge_resolve/merge_walk.hpp"
#include "vossel/merge_resolve/restore_selected.hpp"

namespace vossel::file {

struct VosselFileResolveArgs {
  std::vector<std::string> paths;  // absolute, or relative to the working tree
  merge_resolve::ResolveSide side = merge_resolve::ResolveSide::Mine;
  // The kind that must be in progress; none accepts any (and a missing
  // merge is "No merge in progress").
  std::optional<merge_resolve::MergeKind> kind;
};

// "VosselFileResolveArgs { paths: [\"a\"], side: Theirs }".
std::string resolve_args_text(const VosselFileResolveArgs& args);

// `links` brings link folders whose pin changes to disk; without it a
// folder resolution that changes a link fails.
asio::awaitable<error_set::VosselCallError> resolve(std::filesystem::path repository_path, VosselFileResolveArgs args,
                                                    const realize::LinkRealization* links = nullptr);

// The pick steps' resolver: `paths` taken to the side inside the step's
// file-system operation, with the staged state stored.
merge::StagedMergeResolver staged_merge_resolver(const realize::LinkRealization* links = nullptr);

struct VosselBranchMergeResolveMineArgs {
  std::vector<std::string> paths;
};
struct VosselBranchMergeResolveTheirsArgs {
  std::vector<std::string> paths;
};
struct VosselRevisionResolveArgs {  // the cherry-pick and revert forms
  std::vector<std::string> paths;
};

asio::awaitable<error_set::VosselCallError> merge_resolve_mine(std::filesystem::path repository_path,
                                                               VosselBranchMergeResolveMineArgs args);
asio::awaitable<error_set::VosselCallError> merge_resolve_theirs(std::filesystem::path repository_path,
                                                                 VosselBranchMergeResolveTheirsArgs args);
asio::awaitable<error_set::VosselCallError> cherry_pick_resolve_mine(std::filesystem::path repository_path,
                                                                     VosselRevisionResolveArgs args);
asio::awaitable<error_set::VosselCallError> cherry_pick_resolve_theirs(std::filesystem::path repository_path,
                                                                       VosselRevisionResolveArgs args);
asio::awaitable<error_set::VosselCallError> revert_resolve_mine(std::filesystem::path repository_path,
                                                                VosselRevisionResolveArgs args);
asio::awaitable<error_set::VosselCallError> revert_resolve_theirs(std::filesystem::path repository_path,
                                                                  VosselRevisionResolveArgs args);

}  // namespace vossel::file
