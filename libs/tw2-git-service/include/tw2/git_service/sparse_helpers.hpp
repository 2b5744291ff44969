#pragma once
// The sparse-checkout helpers the sparse-view, download, commit and submodule
// actions use: the current sparse state (loaded when the slice is empty), the
// paths it leaves out, widening it, per-path file/folder flags from the file
// tree, and a sample of ignored files a change would remove. Blocks on git;
// call from a worker thread.

#include <optional>
#include <string>
#include <vector>

#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// A copy of the sparse slice, read from git first when empty; the empty
// state (disabled, no patterns) when it cannot be loaded.
SparseSettings load_sparse_state(GitRepoService& service);

struct OutsideSparseView {
  std::vector<std::string> paths;
  std::vector<bool> is_folder;
  SparseSettings state;
};

// The (path, folder flag) pairs the active checkout leaves out; none when the
// checkout is disabled or everything is in. Pairs by position, the shorter list decides.
std::optional<OutsideSparseView> paths_outside_sparse_view(GitRepoService& service, const std::vector<std::string>& paths,
                                                           const std::vector<bool>& is_folder);

// Adds the paths: "sparse-checkout add" (cone folders), or with
// `pattern_mode` a complete non-cone list ("set --no-cone") from the current
// state with "/<file>" or "/<folder>/" per path. Errors: the git failure;
// Cancelled when `context`'s token ends the git run.
git::GitExpected<void> widen_sparse_view(GitRepoService& service, const SparseSettings& state,
                                         const std::vector<std::string>& paths, const std::vector<bool>& is_file,
                                         bool pattern_mode, const ActionContext& context);

// One flag per path: not a folder (by the tree's node; without one, when the
// path has a final name). An empty list for a request without paths.
std::vector<bool> sparse_path_kinds(const GitRepoService& service, const std::optional<std::vector<std::string>>& paths);

// At most three ignored paths inside `folders`; empty (logged) on failure.
std::vector<std::string> ignored_files_sample(const GitRepoService& service, const std::vector<std::string>& folders);

}  // namespace tw2::git_service
