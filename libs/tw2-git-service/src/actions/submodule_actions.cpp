#include "tw2/git_service/actions/submodule_actions.hpp"

#include <functional>

#include "tw2/git/submodule_checkout.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git_service/service_operation.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

// The action frame of a change to one submodule: no reload after a refusal
// or a failed check (nothing changed); after anything else the reload's
// failure wins, since the published state may then be wrong.
template <class T>
GitExpected<T> run_submodule_action(GitRepoService& service, const std::function<GitExpected<void>()>& checks,
                                    const std::function<GitExpected<T>()>& body) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  ActionGuard guard = acquire_action_guard(service);
  if (auto passed = checks(); !passed) return std::unexpected(std::move(passed.error()));
  GitExpected<T> result = body();
  // The reload never runs under the guard: it only reads.
  guard.release();
  if (!result && result.error().template is<vcs::vcs_errors::NothingToDo>()) return result;
  auto finished = finish_submodule_action(service);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return result;
}

}  // namespace

GitExpected<git::SubmoduleStateRow> resolve_project_submodule(GitRepoService& service, std::string_view path) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  return git::resolve_submodule(service.provider(), service.root(), path);
}

GitExpected<void> finish_submodule_action(GitRepoService& service) {
  return reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree});
}

// A submodule that cannot be resolved (a refusal or a failed listing) ends
// the action before anything changed, so nothing is reloaded.
GitExpected<void> disconnect_submodule_action(GitRepoService& service, std::string_view path,
                                              const vcs::CancellationToken& cancel) {
  auto row = resolve_project_submodule(service, path);
  if (!row) return std::unexpected(std::move(row.error()));
  return run_submodule_action<void>(
      service, [&] { return git::check_disconnect_keeps_work(service.provider(), service.root(), row->entry, cancel); },
      [&] { return git::disconnect_checked_submodule(service.provider(), service.root(), row->entry, cancel); });
}

GitExpected<void> clear_submodule_folder_action(GitRepoService& service, std::string_view path,
                                                const vcs::CancellationToken& cancel) {
  auto row = resolve_project_submodule(service, path);
  if (!row) return std::unexpected(std::move(row.error()));
  return run_submodule_action<void>(
      service, [] { return GitExpected<void>{}; },
      [&] { return git::clear_declared_submodule_folder(service.provider(), service.root(), row->entry, cancel); });
}

GitExpected<git::SubmoduleUpdateReport> checkout_submodule_folder_action(GitRepoService& service,
                                                                        std::string_view path,
                                                                        const git::ProgressRelay& progress) {
  auto row = resolve_project_submodule(service, path);
  if (!row) return std::unexpected(std::move(row.error()));
  ActionGuard guard = acquire_action_guard(service);
  auto report = git::checkout_submodule_folder(service.provider(), service.root(), row->entry, progress);
  guard.release();
  // Every attempt that got this far reloads; the reload's failure wins.
  if (auto refreshed = refresh_after_submodule_change(service, false); !refreshed)
    return std::unexpected(std::move(refreshed.error()));
  return report;
}

// Every refusal (local changes and a missing commit among them) and a
// submodule already in place leave the submodule where it was: only a move
// reads the state again.
GitExpected<git::SubmoduleUpdateReport> update_submodule_action(GitRepoService& service, std::string_view path,
                                                               const git::ProgressRelay& progress) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  ActionGuard guard = acquire_action_guard(service);
  auto target = git::prepare_submodule_update(service.provider(), service.root(), path, progress);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return git::SubmoduleUpdateReport{};
  auto report = git::move_submodule_to_recorded(service.provider(), service.root(), **target, progress);
  guard.release();
  if (auto finished = finish_submodule_action(service); !finished) return std::unexpected(std::move(finished.error()));
  return report;
}

GitExpected<git::CheckoutCommitOutcome> checkout_commit_action(GitRepoService& service, std::string_view target,
                                                              const git::ProgressRelay& progress) {
  // The hard reset rewrites the working tree even when HEAD already names
  // the target, so everything is read again then too.
  return run_git_service_operation<git::CheckoutCommitOutcome>(
      service,
      [&] { return git::checkout_commit_with_submodules(service.provider(), service.root(), target, progress); },
      ReloadWhenHeadStays::Everything);
}

}  // namespace tw2::git_service
