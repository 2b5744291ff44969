#pragma once
// Which branch fits a repository that stands on a detached HEAD, and putting
// it on that branch. The rules, in order: a local branch at the commit (the
// submodule's configured branch, then the previous branch preferred); a
// remote-tracking branch at or nearest above the commit (configured branch,
// the previous branch's upstream, a remote default preferred), taken as its
// local name; the previous branch when it has no upstream and lies behind
// the commit. Blocks on git runs; call from a worker thread.

#include <optional>
#include <string>
#include <utility>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::commands::branches {

struct AttachCandidate {
  std::string name;                   // the local branch to be on
  std::optional<std::string> remote;  // the remote-tracking branch it came from
  bool local_exists = false;
  bool has_local_commits = false;     // the local branch holds commits neither HEAD nor `remote` has
};

// The previous branch: the newest "checkout: moving from X to" of HEAD's
// reflog whose X is one of `local_branches`. Nothing when none fits or the
// reflog cannot be read.
std::optional<std::string> previous_branch_from_reflog(const git::GitRunnerHandles& handles,
                                                       const std::filesystem::path& dir,
                                                       const std::vector<std::string>& local_branches);

// Errors: the facts' listing; the classified failure of `rev-parse --verify`
// or `rev-list --count`; "rev-list --count gave no number".
git::GitExpected<std::optional<AttachCandidate>> find_attach_candidate(const git::GitRunnerHandles& handles,
                                                                       const std::filesystem::path& dir);

// The attached branch and, when local commits had to make room, the branch
// that now keeps them ("<name>-unpushed", "<name>-unpushed-2", ...). Errors:
// StateNotReady; "No branch fits the commit this repository is on. Create a
// new branch instead."; "The branch to attach is now {}, not {}. Open the
// menu again."; the classified failure of a git step; the reload's.
git::GitExpected<std::pair<std::string, std::optional<std::string>>> attach_branch_action(
    git_service::GitRepoService& service, const std::string& requested);

}  // namespace tw2::commands::branches
