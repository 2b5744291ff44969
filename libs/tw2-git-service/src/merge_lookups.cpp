/*
 * Forwards a merged-commit lookup to the git layer, handing on only the cancellation token of the
 * action context.
 */
#include "tw2/git_service/merge_lookups.hpp"

namespace tw2::git_service {

MergeLookupResult lookup_merged_commit(const git::GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                       const MergeLookup& lookup, const ActionContext& context) {
  return git::lookup_merged_commit(handles, repo_dir, lookup, context.cancel);
}

}  // namespace tw2::git_service
