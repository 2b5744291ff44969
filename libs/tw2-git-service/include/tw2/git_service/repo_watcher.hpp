#pragma once
// The file watcher of an opened Git repository: changes that other programs
// make to the working copy, the index or the refs reload the slices they
// touch, once per debounced batch of the project watcher.

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "tw2/file_events/event.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/vcs/project_watcher.hpp"

namespace tw2::git_service {

// The watch settings of a repository whose state folder is ".git" below its
// root: the index, HEAD and the in-progress markers count exactly, the refs
// with everything below them; the rest of ".git" (objects, logs, locks) never
// wakes the watcher.
vcs::WatchConfig git_watch_config();

// The slices one batch reloads: the changes always; history, branches and
// pull state as well when a ref, HEAD or an operation marker in `git_dir`
// (absolute) moved, or when the batch overflowed.
std::vector<SliceKind> slices_for_watch_batch(const vcs::WatchBatch& batch, const std::filesystem::path& git_dir);

// The watchers of one repository: its working tree, and its git folder and
// common git folder where they lie elsewhere. Releasing it stops them all.
struct GitRepositoryWatcher {
  std::vector<vcs::ProjectWatcher> watchers;
};

// Starts watching the repository of `service`: the working tree with
// git_watch_config, and, where `git rev-parse --git-dir` names a folder other
// than ".git" (a submodule, a linked worktree), that folder with the same
// state files, and a separate common git folder for its refs. Each batch runs
// reload_state_after_head_change with slices_for_watch_batch's kinds, so the
// state's listener hears the changed slices once per batch; batches reload
// one after the other. A failed reload is logged and the next batch tries
// again. The reload blocks on git on `executor`, whose threads must be
// allowed to block (a thread pool). Events are ignored while `suppression`
// (may be null) is not zero. Errors: the platform watcher's.
std::expected<GitRepositoryWatcher, file_events::WatchError> start_git_repository_watcher(
    std::shared_ptr<GitRepoService> service, std::shared_ptr<const vcs::WatchSuppressionCounter> suppression,
    const asio::any_io_executor& executor);

}  // namespace tw2::git_service
