#pragma once
// The merge step of a pull: merge the fetched upstream without letting git
// commit, then commit the prepared merge without an editor and unsigned. A
// merge that stops on conflicts is not an error: they stay for the user.

#include <filesystem>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// Succeeds when merged and committed, fast-forwarded or already up to date,
// or stopped in its own conflicts (MERGE_HEAD written). A commit that fails while the prepared merge is
// still pending (MERGE_HEAD present) is reported, classified (a hook's
// refusal in the hook's words, as commit_paths tells it); cancellation in
// either run is Cancelled; other merge failures come back classified.
GitExpected<void> merge_upstream_with_progress(const std::filesystem::path& dir, std::string_view revision,
                                               const GitRunnerHandles& handles, const ProgressRelay& progress);

}  // namespace tw2::git
