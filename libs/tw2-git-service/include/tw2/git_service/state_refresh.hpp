#pragma once
// Reading and refreshing slices of a repository service's state, and telling
// the front end which slices changed.
//
// Slice locks are held only for a copy or a compare-and-store, never while
// git runs. Every function blocks on git runs; call from a worker thread.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "nlohmann/json_fwd.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/changes_state.hpp"

namespace tw2::git_service {

// The fields of the changes slice that the status gives as it is: branch,
// the HEAD flags, head commit and in-progress operation. The tree, staged
// paths, renames and changed folders are the changes refresh's.
ChangesState changes_state_from_status(const git::WorkingCopyStatus& status);

// The changed flags of the four steps of a full refresh; a step that did not
// run reports all its flags false.
struct WorkingCopyFlags {
  bool changes = false;
  bool repo_info = false;
  bool pull_state = false;
};
struct SparseTreeFlags {
  bool sparse = false;
  bool tree = false;
};
struct StateRefreshResults {
  git::GitExpected<bool> history = false;              // runs for history
  git::GitExpected<WorkingCopyFlags> working_copy{};   // for changes, repo_info or pull_state
  git::GitExpected<bool> branches = false;             // for branches
  git::GitExpected<SparseTreeFlags> sparse_tree{};     // for sparse or tree
};

// Recomputes the requested slices (order and repeats do not matter) in four
// steps that run at the same time; a failing step does not stop the others,
// each keeps what it stored. Never fails as a whole.
StateRefreshResults refresh_git_state(GitRepoService& service, std::span<const SliceKind> kinds,
                                      const vcs::CancellationToken& cancel);

// The branches step alone: lists the branches (with their merged-into-HEAD
// flags) and stores them when they differ. `cancel` stops the listing.
// Errors: the listing's; Cancelled.
git::GitExpected<bool> refresh_branches(GitRepoService& service,
                                        const vcs::CancellationToken& cancel = vcs::CancellationToken());

// The tree part of the sparse and tree step alone: the file tree of the
// followed branch (file_tree_load.hpp). Errors: the listing's.
git::GitExpected<bool> load_changes_tree(GitRepoService& service, const vcs::CancellationToken& cancel);

// The sparse part alone: reads core.sparseCheckout, core.sparseCheckoutCone
// and `sparse-checkout list` (own tokens: cancelling the action does not stop
// them; an empty or missing list is mode disabled, which has no patterns),
// stores the settings when they differ and then re-marks a loaded tree under
// the tree's lock (bumping its version, not reported as a change). Errors:
// none today (failed queries read as off / no list).
git::GitExpected<bool> refresh_sparse(GitRepoService& service);
// As refresh_sparse, for a command that reports what it read: a failed query
// (other than an unset key) is the error, and nothing is stored.
git::GitExpected<bool> load_sparse_settings(GitRepoService& service);

// Brings the requested slices up to date after a change of the repository
// and tells the state's listener (which publishes the events,
// state_publication.hpp) the slices that changed, in request order, with the
// follow-ups: branches refreshed when the current branch moved, the tree
// reloaded when HEAD moved, tree announced with a changed sparse slice and on
// the first reload after loading. Then clears `loading` and stamps
// `reloaded_at`. Errors: the first failed step's (history, working copy,
// branches, sparse and tree); nothing is then announced and `loading` stays.
git::GitExpected<void> reload_state_after_head_change(GitRepoService& service, std::span<const SliceKind> kinds,
                                                      const vcs::CancellationToken& cancel = {});
git::GitExpected<void> reload_state_after_head_change(GitRepoService& service,
                                                      std::initializer_list<SliceKind> kinds,
                                                      const vcs::CancellationToken& cancel = {});

// The repository information of `status` (the origin's URL without
// credentials, the branch, the HEAD flags, conflicts) stored when it differs.
// Errors: none today; kept fallible for the remote query.
git::GitExpected<bool> refresh_repo_info(GitRepoService& service, const git::WorkingCopyStatus& status);

// The pull state against the branch's upstream, or, when that does not
// resolve, the first resolvable upstream candidate (HEAD on a branch only);
// stored when it differs. Errors: none today (failed runs read as empty).
git::GitExpected<bool> refresh_pull_state(GitRepoService& service, const git::WorkingCopyStatus& status);
// As above, for a caller that took `ticket` (`state().pull_state.begin_load()`)
// before it read `status`: false, and nothing stored, when a load that started
// later has stored already.
git::GitExpected<bool> refresh_pull_state(GitRepoService& service, const git::WorkingCopyStatus& status,
                                          std::uint64_t ticket);

// The requested ones of the changes, repo_info and pull_state jobs on a
// status just read, at the same time; a job not requested reports false.
struct ChangesStateResults {
  bool changes = false;
  bool repo_info = false;
  git::GitExpected<bool> pull_state = false;
};
ChangesStateResults refresh_changes_state(GitRepoService& service, const git::WorkingCopyStatus& status,
                                          std::span<const SliceKind> kinds);

// The changes and the repository information from one status read (the
// origin's URL read beside it), as a commit reads them before it starts: the
// changes stored unannounced; the repository information, and the branch list
// when the current branch moved, stored and announced when they changed, as
// reload_state_after_head_change({RepoInfo}) does. Returns the handles'
// mutation count taken before the status was read. Errors: the status read.
git::GitExpected<std::uint64_t> rescan_changes_with_repo_info(GitRepoService& service,
                                                              const vcs::CancellationToken& cancel = {});

// The changes job alone, on a status read through the single-flight gate.
// Errors: the status read.
git::GitExpected<bool> load_changes_slice(GitRepoService& service, const vcs::CancellationToken& cancel);

// refresh_repo_info, then the listener told when it changed.
git::GitExpected<void> update_repo_info_from_status(GitRepoService& service, const git::WorkingCopyStatus& status);

// Reads the changes slice when nothing is stored yet; a loaded slice is kept
// as it is. Errors: the status read.
git::GitExpected<void> ensure_changes_state_loaded(GitRepoService& service);

std::optional<RepoInfo> read_repository_info_record(const GitRepoService& service);
std::optional<ChangesState> read_state_slice_clone(const GitRepoService& service);
bool store_changes_slice(GitRepoService& service, ChangesState changes);
bool replace_branches_if_changed(GitRepoService& service, std::vector<git::BranchInfo> branches);

// The ref the service shows: the followed branch, else "HEAD".
std::string read_viewed_ref(const GitRepoService& service);

}  // namespace tw2::git_service
