#include "tw2/git_service/actions/push_fetch.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tw2/git/branches.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/pull.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/prompt_broker.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

vcs::VcsError push_fetch_error(vcs::VcsError::Value value) { return vcs::VcsError(std::move(value)); }

const git::GitErrorKind* git_kind_of(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (failed == nullptr || !failed->classification) return nullptr;
  return dynamic_cast<const git::GitErrorKind*>(failed->classification.get());
}

}  // namespace

GitExpected<std::unique_lock<std::timed_mutex>> acquire_action_lock(GitRepoService& service,
                                                                    const ActionContext& context) {
  std::unique_lock lock(service.action_mutex(), std::defer_lock);
  // The timed wait lets a cancellation end the wait within one slice.
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (context.cancel.is_cancelled()) return std::unexpected(push_fetch_error(vcs::vcs_errors::Cancelled{}));
  }
  if (context.cancel.is_cancelled()) return std::unexpected(push_fetch_error(vcs::vcs_errors::Cancelled{}));
  return lock;
}

GitExpected<PushHookContext> prepare_push_context(GitRepoService& service, const PushOptions& options,
                                                  const ActionContext& /*context*/) {
  PushHookContext hook;
  hook.remote = options.remote;
  hook.branch = options.branch;
  if (!hook.branch) {
    auto out = git::run_git_capture_stdout(service.provider(), service.root(), {"symbolic-ref", "--quiet", "HEAD"});
    if (out) hook.branch = git::branch_of_head_ref(*out);
  }
  // rev-parse echoes an unknown option back as if it were a ref name, so a
  // branch option that looks like one must not be asked about.
  if (hook.branch && !hook.branch->starts_with('-')) {
    auto out = git::run_git_capture_stdout(service.provider(), service.root(),
                                           {"rev-parse", "--symbolic-full-name", *hook.branch + "@{upstream}"});
    if (out && !git::trim(*out).empty()) hook.upstream = std::string(git::trim(*out));
  }
  hook.repo_root = service.root();
  hook.force = options.force;
  hook.set_upstream = options.set_upstream;
  if (auto r = run_before_push_hooks(service.hooks(), hook); !r) return std::unexpected(std::move(r.error()));
  return hook;
}

std::string_view recovery_prompt_title(std::string_view error_class) {
  if (error_class == "lfs") return "File locked";
  if (error_class == "submodules") return "Submodules need attention";
  if (error_class == "file_system") return "File access issue";
  if (error_class == "push_rejection") return "Push rejected";
  if (error_class == "authentication") return "Authentication failed";
  if (error_class == "repository_state") return "Repository issue detected";
  return "An issue occurred";
}

RecoveryOutcome try_recover(GitRepoService& service, const vcs::VcsError& error, const ActionContext& context) {
  const git::GitErrorKind* kind = git_kind_of(error);
  if (kind == nullptr || !git::git_error_kind_in_set(*kind)) return RecoveryOutcome::NotRecovered;
  const std::string_view error_class = kind->error_class();
  const std::string title(recovery_prompt_title(error_class));
  const std::string description = kind->user_message();
  const bool rejected = error_class == "push_rejection";
  const auto broker = service.prompt_broker();
  if (!broker) return RecoveryOutcome::Declined;  // nobody to ask: a lost question is Abort
  VcsPrompt prompt = rejected ? VcsPrompt(prompts::PushRejected{title, description})
                              : VcsPrompt(prompts::Confirm{title, description, std::nullopt});
  if (prompt_broker_ask(*broker, std::move(prompt), context.cancel, context.origin) != PromptResponse::Continue)
    return RecoveryOutcome::Declined;
  if (!rejected) return RecoveryOutcome::Retry;

  auto report = [](const vcs::VcsError& e) {
    std::fprintf(stderr, "[try_recover] recovery action failed: %s\n", e.display().c_str());
    return RecoveryOutcome::NotRecovered;
  };
  if (auto fetched = git::git_fetch_with_progress(service.provider(), service.root(), FetchOptions{},
                                                  context.step_relay());
      !fetched)
    return report(fetched.error());
  git::PullRequest pull;
  pull.strategy = service.merge_strategy();
  if (auto pulled = git::git_pull(service.provider(), service.root(), pull, context.step_relay()); !pulled)
    return report(pulled.error());
  if (auto reloaded = reload_state_after_head_change(
          service, {SliceKind::History, SliceKind::Changes, SliceKind::PullState},
          context.cancel.child_token());
      !reloaded)
    return report(reloaded.error());
  return RecoveryOutcome::Retry;
}

GitExpected<void> push_action(GitRepoService& service, const PushOptions& options, const ActionContext& given) {
  if (state_not_ready(service)) return std::unexpected(push_fetch_error(vcs::vcs_errors::StateNotReady{}));
  // git-lfs uploads before git counts its objects, a repair's fetch and pull
  // come between two pushes, and each counts from zero: one relay over the
  // whole range keeps the bar from falling back between them.
  const auto root = git::open_progress_scope(git::ProgressRelay{given.cancel, given.progress, nullptr});
  ActionContext context = given;
  context.progress = git::start_progress_relay(git::narrow_progress_scope(root, 0.0F, 1.0F), given.cancel).sender;
  if (auto r = reload_state_after_head_change(service, {SliceKind::RepoInfo},
                                              context.cancel.child_token());
      !r)
    return std::unexpected(std::move(r.error()));
  if (const auto info = repo_info(service.state())) {
    if (info->is_detached) return std::unexpected(push_fetch_error(vcs::vcs_errors::DetachedHead{}));
    if (info->is_merging) return std::unexpected(push_fetch_error(vcs::vcs_errors::MergeInProgress{}));
    if (info->is_rebasing) return std::unexpected(push_fetch_error(vcs::vcs_errors::RebaseInProgress{}));
  }

  auto prepared = prepare_push_context(service, options, context);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  PushHookContext hook = std::move(*prepared);
  {
    auto lock = acquire_action_lock(service, context);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto pushed = git::git_push_with_upstream(service.provider(), service.root(), options, context.step_relay());
    if (!pushed) {
      const RecoveryOutcome outcome = try_recover(service, pushed.error(), context);
      // A cancel heard by the question or the repair's fetch and pull is the
      // answer: the rejection would hide a repair that was stopped midway.
      if (outcome != RecoveryOutcome::Retry && context.cancel.is_cancelled())
        return std::unexpected(push_fetch_error(vcs::vcs_errors::Cancelled{}));
      if (outcome != RecoveryOutcome::Retry) return std::unexpected(std::move(pushed.error()));
      lock->unlock();
      // The retry is a fresh push: its hooks run again.
      auto again = prepare_push_context(service, options, context);
      if (!again) return std::unexpected(std::move(again.error()));
      hook = std::move(*again);
      auto relock = acquire_action_lock(service, context);
      if (!relock) return std::unexpected(std::move(relock.error()));
      auto retried = git::git_push_with_upstream(service.provider(), service.root(), options, context.step_relay());
      if (!retried) return std::unexpected(std::move(retried.error()));
    }
  }
  (void)run_after_push_hooks(service.hooks(), hook);  // an after-push failure never fails the push
  // The prune is housekeeping: neither a thread that cannot start nor a
  // failure inside it may fail the push that already happened, or end the
  // program from a detached thread. Its failures go where its own do.
  auto report = [](std::string line) {
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  try {
    std::thread([root = service.root(), handles = service.provider(), report] {
      try {
        git::run_lfs_prune(root, handles, std::chrono::seconds(3600));
      } catch (const std::exception& e) {
        report(std::string("[lfs_prune] background prune failed: ") + e.what());
      } catch (...) {
        report("[lfs_prune] background prune failed: an unknown failure");
      }
    }).detach();
  } catch (const std::system_error& e) {
    report(std::string("[lfs_prune] background prune failed: ") + e.what());
  }
  if (auto r = reload_state_after_head_change(
          service, {SliceKind::PullState, SliceKind::History, SliceKind::Branches},
          context.cancel.child_token());
      !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

GitExpected<std::vector<std::string>> fetch_action(GitRepoService& service, const FetchOptions& options,
                                                   const ActionContext& context) {
  if (state_not_ready(service)) return std::unexpected(push_fetch_error(vcs::vcs_errors::StateNotReady{}));
  GitExpected<std::vector<std::string>> fetched;
  {
    auto lock = acquire_action_lock(service, context);
    if (!lock) return std::unexpected(std::move(lock.error()));
    fetched = git::git_fetch_with_progress(service.provider(), service.root(), options, context.step_relay());
    if (!fetched) {
      if (try_recover(service, fetched.error(), context) != RecoveryOutcome::Retry) {
        if (context.cancel.is_cancelled()) return std::unexpected(push_fetch_error(vcs::vcs_errors::Cancelled{}));
        return fetched;
      }
      fetched = git::git_fetch_with_progress(service.provider(), service.root(), options, context.step_relay());
      if (!fetched) return fetched;
    }
  }
  // Not the branch list: its callers refresh it on their own terms, the fetch
  // command without letting a failed listing fail the fetch.
  if (auto r = reload_state_after_head_change(service, {SliceKind::PullState, SliceKind::History},
                                              context.cancel.child_token());
      !r)
    return std::unexpected(std::move(r.error()));
  return fetched;
}

}  // namespace tw2::git_service
