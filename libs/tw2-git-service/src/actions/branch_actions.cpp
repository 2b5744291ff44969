/*
 * Deletes branches locally or on origin and detaches HEAD by running git, and turns a branch error
 * into the value handed over IPC. Each action first refuses while the repository state is not
 * ready, then runs its git command, and reloads the affected state slices only when git succeeded.
 * Local steps share guarded_step and its action guard; the push that deletes an origin branch
 * holds the service's operation mutex instead and runs under a timeout.
 */
#include "tw2/git_service/actions/branch_actions.hpp"

#include <memory>

#include "tw2/git/error_class.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

vcs::VcsError state_not_ready_error() { return vcs::VcsError(vcs::vcs_errors::StateNotReady{}); }

git::GitExpected<void> run(git::GitCommand c) {
  auto out = git::run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  return {};
}

// The guard covers the git step only; the reload runs after it is dropped.
git::GitExpected<void> guarded_step(GitRepoService& service, std::vector<std::string> args,
                                    std::initializer_list<SliceKind> reload) {
  ActionGuard guard = acquire_action_guard(service);
  git::GitCommand c = git::new_git_command(service.provider(), service.root());
  c.args = std::move(args);
  auto done = run(std::move(c));
  guard.release();
  if (!done) return done;
  return reload_state_after_head_change(service, reload);
}

}  // namespace

BranchOpIpcError branch_op_error_to_ipc(const BranchOpError& error) {
  namespace b = branch_op_errors;
  if (const auto* vcs = std::get_if<b::Vcs>(&error)) return vcs->error;
  if (const auto* missing = std::get_if<b::NoSuchBranch>(&error))
    return "There is no branch " + missing->name + ".";
  if (const auto* unmerged = std::get_if<b::NotFullyMerged>(&error)) {
    // Takes the same form as a failed git command, exit code 1 with a classified kind, so a caller
    // can recognise the unmerged case by its kind instead of parsing the text.
    return vcs::VcsError(vcs::vcs_errors::CommandFailed{
        1, "error: the branch '" + unmerged->name + "' is not fully merged",
        std::make_shared<git::GitErrorKind>(git::git_error_kinds::BranchNotFullyMerged{unmerged->name})});
  }
  // std::get throws std::bad_variant_access on any other alternative, so a new kind of error needs
  // its own test above this line.
  return std::get<b::NotOnOrigin>(error).name + " is on a server other than origin and cannot be deleted here.";
}

git::GitExpected<void> delete_local_branch(GitRepoService& service, std::string_view name, bool force) {
  if (state_not_ready(service)) return std::unexpected(state_not_ready_error());
  if (auto r = git::refuse_option_text(name, "branch name"); !r) return r;
  // -d lets git refuse a branch that is not fully merged; -D deletes it regardless. After
  // --end-of-options git reads the name as a name, even with a leading dash.
  return guarded_step(service, {"branch", force ? "-D" : "-d", "--end-of-options", std::string(name)},
                      {SliceKind::Branches});
}

git::GitExpected<void> delete_origin_branch(GitRepoService& service, std::string_view name,
                                            std::chrono::seconds timeout) {
  if (state_not_ready(service)) return std::unexpected(state_not_ready_error());
  // Accepts the remote-tracking form too: "origin/topic" becomes "topic", and the push then names
  // refs/heads/topic.
  if (name.starts_with("origin/")) name.remove_prefix(7);
  if (auto r = git::refuse_option_text(name, "branch name"); !r) return r;
  if (name.empty()) return std::unexpected(vcs::VcsError::internal("empty branch name"));
  git::GitCommand c = git::new_git_command(service.provider(), service.root());
  // The full ref name can only mean the branch, never a tag of the same name.
  c.args = {"push", "origin", "--delete", "refs/heads/" + std::string(name)};
  c.lock_mode = git::GitLockMode::Unserialized;
  git::GitExpected<void> pushed;
  {
    std::lock_guard lock(service.service_op_mutex());
    pushed = run(git::git_command_non_interactive(std::move(c), timeout));
  }
  if (!pushed) return pushed;
  return reload_state_after_head_change(service, {SliceKind::Branches});
}

git::GitExpected<void> detach_head(GitRepoService& service) {
  if (state_not_ready(service)) return std::unexpected(state_not_ready_error());
  // Without a commit argument HEAD stays on the same commit and the files are untouched, so
  // Changes and Tree are not reloaded.
  return guarded_step(service, {"checkout", "--detach"},
                      {SliceKind::Branches, SliceKind::RepoInfo, SliceKind::History, SliceKind::PullState});
}

}  // namespace tw2::git_service
