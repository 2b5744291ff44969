/*
 * Creates a branch and, on request, switches to it and publishes it; switching is also an action
 * of its own. The creation flow checks its input, lets the hooks prepare, creates the branch under
 * the action guard, reloads the branch list, then runs after_create, the switch and the push in
 * that order. Once the branch exists, a cancel seen between steps skips the rest and still returns
 * the outcome, whose fields tell how far the flow came.
 */
#include "tw2/git_service/actions/branch_flow.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "tw2/git/branch_ops.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/submodule_steps.hpp"
#include "tw2/git_service/timeline.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

vcs::VcsError branch_flow_error(vcs::VcsError::Value value) { return vcs::VcsError(std::move(value)); }

// The first character in upper case by full Unicode case mapping ("é" gives
// "É", "ß" gives "SS"); the text is unchanged when it starts with no valid
// UTF-8 character or one without an upper-case form.
std::string upper_case_first(std::string_view text) {
  if (text.empty()) return {};
  std::int32_t end = 0;
  UChar32 first = 0;
  U8_NEXT(text.data(), end, static_cast<std::int32_t>(text.size()), first);
  // U8_NEXT yields a negative value for an ill-formed sequence; otherwise it has moved end past
  // the first character's bytes.
  if (first < 0) return std::string(text);
  UChar wide[U16_MAX_LENGTH] = {};
  std::int32_t wide_len = 0;
  UBool failed = false;
  U16_APPEND(wide, wide_len, U16_MAX_LENGTH, first, failed);
  UChar upper[8] = {};
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_len = u_strToUpper(upper, 8, wide, wide_len, "", &status);
  char bytes[32];
  std::int32_t bytes_len = 0;
  // Eight UTF-16 units need at most 24 bytes in UTF-8, so the buffer is large enough.
  if (U_SUCCESS(status)) u_strToUTF8(bytes, sizeof bytes, &bytes_len, upper, upper_len, &status);
  if (failed || U_FAILURE(status)) return std::string(text);
  // For "éa" end is 2, so the two bytes of "É" are followed by "a". The length is passed because
  // the mapped character may differ in size from the original.
  return std::string(bytes, static_cast<std::size_t>(bytes_len)) + std::string(text.substr(static_cast<std::size_t>(end)));
}

}  // namespace

GitExpected<CreateBranchOutcome> create_branch_flow(GitRepoService& service, const CreateBranchRequest& request) {
  CreateBranchOutcome outcome;
  auto name = hyphenate_whitespace_runs(request.name);
  if (!name) return std::unexpected(branch_flow_error(vcs::vcs_errors::NothingToDo{std::move(name).error()}));
  outcome.name = std::move(*name);
  if (request.start_point)
    if (auto valid = validate_ref_name_field(*request.start_point, kStartPointLabel); !valid)
      return std::unexpected(branch_flow_error(vcs::vcs_errors::NothingToDo{std::move(valid).error()}));
  std::optional<std::string> prepared;
  // Whatever hold() returned lives until the reset below or until an early return destroys it, so
  // every error path lets go of it as well.
  std::shared_ptr<void> held;
  if (request.hooks) {
    // Runs before the branch exists; the result is kept for after_create, which is not reached
    // when a later check, the creation or the reload fails.
    prepared = request.hooks->prepare(request.start_point);
    if (request.checkout) held = request.hooks->hold();
  }
  const ActionContext& context = request.context;
  if (context.cancel.is_cancelled()) return std::unexpected(branch_flow_error(vcs::vcs_errors::Cancelled{}));
  if (state_not_ready(service)) return std::unexpected(branch_flow_error(vcs::vcs_errors::StateNotReady{}));
  {
    // The block ends the guard before the reload and the switch, because switch_branch_action
    // acquires a guard of its own.
    ActionGuard guard = acquire_action_guard(service);
    if (auto r = git::create_branch(service.provider(), service.root(), outcome.name, request.start_point); !r)
      return std::unexpected(std::move(r.error()));
  }
  // An error here is returned although git has already created the branch.
  if (auto r = reload_state_after_head_change(service, {SliceKind::Branches}, context.cancel.child_token()); !r)
    return std::unexpected(std::move(r.error()));
  if (request.hooks) request.hooks->after_create(prepared, outcome.name, request.part_of_base);
  if (request.checkout && !context.cancel.is_cancelled()) {
    ActionContext step{context.cancel.child_token(), context.progress, context.origin};
    auto switched = switch_branch_action(service, outcome.name, step);
    if (switched) {
      outcome.switched = true;
    } else if (switched.error().is<vcs::vcs_errors::Cancelled>()) {
      outcome.switched = detect_default_branch(service) == outcome.name;
    } else {
      // The new branch stays in place when the switch fails; only the publish step is skipped.
      return std::unexpected(std::move(switched.error()));
    }
  }
  // Dropped before the push, so the hold covers no network work.
  held.reset();
  if (context.cancel.is_cancelled()) return outcome;
  if (request.publish) {
    PushOptions options;
    options.branch = outcome.name;
    options.set_upstream = request.set_upstream;
    // The push result goes into the outcome instead of ending the flow, so a failed push does not
    // hide that the branch was created.
    outcome.publish = push_action(service, options, context);
  }
  return outcome;
}

GitExpected<void> switch_branch_action(GitRepoService& service, std::string_view name, const ActionContext& context) {
  if (state_not_ready(service)) return std::unexpected(branch_flow_error(vcs::vcs_errors::StateNotReady{}));
  {
    ActionGuard guard = acquire_action_guard(service);
    // Checked once the guard is held, so a cancel that arrived before then stops the switch while
    // the files are still untouched.
    if (context.cancel.is_cancelled()) return std::unexpected(branch_flow_error(vcs::vcs_errors::Cancelled{}));
    // Git reports its file updates to the action's progress; the child token stops a long checkout.
    if (auto r = git::checkout_branch(service.provider(), service.root(), name, context.step_relay()); !r) return r;
  }
  return reload_state_after_head_change(service,
                                        {SliceKind::Branches, SliceKind::RepoInfo, SliceKind::Changes, SliceKind::Tree,
                                         SliceKind::History, SliceKind::PullState},
                                        context.cancel.child_token());
}

std::string abbreviate_commit_id(std::string_view id) { return short_commit_id(id); }

std::string with_stash_kept_note(std::string_view message) {
  // No punctuation is added, so the message should bring its own: "conflict in a.txt." becomes
  // "Conflict in a.txt. Your changes are kept in Git's stash list."
  return upper_case_first(message) + " Your changes are kept in Git's stash list.";
}

}  // namespace tw2::git_service
