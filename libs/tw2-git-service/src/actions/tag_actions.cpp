/*
 * Creates or deletes a Git tag locally, then repeats the change on origin when the repository has
 * one. Both public functions hand tag_action a local step to run; its failure ends the call with
 * an error, while a failed push or history reload becomes a warning in a successful result. The
 * value tells whether origin accepted the change, so it stays false without an origin.
 */
#include "tw2/git_service/actions/tag_actions.hpp"

#include <functional>

#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

git::GitExpected<AfterChange<bool>> tag_action(GitRepoService& service, std::string_view name, bool remove,
                                               const std::function<git::GitExpected<void>()>& local_step,
                                               std::chrono::seconds timeout) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  {
    // The guard lives just for this block: the local change holds it, while the push, which may
    // take a while over the network, runs after its release.
    ActionGuard guard = acquire_action_guard(service);
    if (auto local = local_step(); !local) return std::unexpected(std::move(local.error()));
  }
  AfterChange<bool> outcome{false, std::nullopt};
  const auto& handles = service.provider();
  if (git::origin_url(handles, service.root())) {
    auto pushed = git::push_tag_to_origin(handles, service.root(), name, remove, timeout);
    outcome.value = pushed.has_value();
    if (!pushed) {
      outcome.warning = std::string(remove ? "The tag was deleted here, but not on origin: "
                                           : "The tag was created here, but not sent to origin: ") +
                        pushed.error().user_message();
    }
  }
  // A push warning takes precedence, so a reload failure is reported just when the push left none.
  if (auto r = reload_state_after_head_change(service, {SliceKind::History}); !r && !outcome.warning)
    outcome.warning = "The tag was changed, but the history could not be refreshed: " + r.error().user_message();
  return outcome;
}

}  // namespace

git::GitExpected<AfterChange<bool>> create_tag(GitRepoService& service, std::string_view name,
                                               std::string_view commit, std::chrono::seconds timeout) {
  return tag_action(
      service, name, false, [&] { return git::create_local_tag(service.provider(), service.root(), name, commit); },
      timeout);
}

git::GitExpected<AfterChange<bool>> delete_tag(GitRepoService& service, std::string_view name,
                                               std::chrono::seconds timeout) {
  return tag_action(
      service, name, true, [&] { return git::delete_local_tag(service.provider(), service.root(), name); }, timeout);
}

}  // namespace tw2::git_service
