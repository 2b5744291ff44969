#pragma once
// The merge details of a file history's window, as the Git back end's loader
// fills them in: the routines are the loader's own, the lookup here takes an
// action's context.

#include <filesystem>

#include "tw2/git/file_history.hpp"
#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

using git::content_locator_at;
using git::MergeLookup;
using git::MergeLookupResult;
using git::select_merge_lookups;

// `git::lookup_merged_commit` under the context's cancellation token.
MergeLookupResult lookup_merged_commit(const git::GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                       const MergeLookup& lookup, const ActionContext& context);

}  // namespace tw2::git_service
