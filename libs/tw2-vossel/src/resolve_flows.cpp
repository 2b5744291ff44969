/*
 * Carries out conflict resolution, its reversal and the abort of a merge. Each flow works out
 * which kind of operation the conflict belongs to, runs the engine call while holding the
 * service's operation guard, and then reloads and publishes the affected state. Because the kind
 * cannot always be told beforehand, a call may be repeated once with a second kind when the engine
 * rejects the first as an invalid merge type. State is published only after its reload has
 * succeeded.
 */
#include "tw2/vossel/resolve_flows.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "tw2/git/conflicts.hpp"
#include "tw2/vcs/whole_file.hpp"
#include "tw2/vossel/files_contain.hpp"

namespace tw2::vossel {

namespace {

namespace fs = std::filesystem;

ConflictCallInputs flow_conflict_inputs(VosselServiceHooks& service, std::vector<std::string> paths) {
  return ConflictCallInputs{service.repository_root(), service.engine_identity(), std::move(paths)};
}

// The probe, then the chosen members of `action` under the operation guard.
std::expected<void, vcs::VcsError> run_guarded_conflict_action(VosselServiceHooks& service,
                                                               const BackendQueries& queries,
                                                               const ConflictCallInputs& inputs,
                                                               ConflictAction action, const LogScope& log_scope) {
  // A failed probe ends the flow before the guard is taken or any conflict call is made.
  auto merging = probe_merge_in_progress(queries, inputs.repository_root, inputs.identity, log_scope);
  if (!merging) return std::unexpected(std::move(merging.error()));
  // The guard lives until the function returns, so it covers both reading the active operation and
  // the engine call, including a fallback call.
  const std::unique_ptr<OperationGuard> guard = service.operation_guard();
  const ConflictKindChoice choice = choose_conflict_kind(service.active_operation(), merging->in_progress);
  return run_conflict_call_with_fallback(choice, action, inputs, log_scope);
}

// Used after a successful conflict call. If the reload fails, its error is returned and nothing is
// published, so listeners are not told to read changes that were not loaded.
std::expected<void, vcs::VcsError> flow_reload_and_publish_changes(VosselServiceHooks& service) {
  if (auto changes = service.load_changes(true); !changes) return changes;
  service.publish_state_slices({StateSlice::Changes});
  return {};
}

// Where `Content` may write: below the project, else below the app's own
// temporary folder (absolute paths only).
std::expected<fs::path, std::string> resolved_content_target(const fs::path& root, const std::string& path,
                                                              const std::optional<fs::path>& app_temp_folder) {
  auto in_project = contain_in_root(root, path, ContainUse::Write);
  // The project's own verdict stands when it accepts the path, when no temporary folder is
  // configured, or when the path is relative. A relative path is thus never tried against the
  // temporary folder.
  if (in_project || !app_temp_folder || !path.starts_with('/')) return in_project;
  auto in_temp = contain_in_root(*app_temp_folder, path, ContainUse::Write);
  if (in_temp) return in_temp;
  return std::unexpected(std::string("the path lies outside the project folder and the application's temporary folder"));
}

// Through a temporary file and a rename: a write that fails part way leaves
// the conflicted file as it was. The editor's text goes back in the UTF-16 of
// the file it replaces, as the Git side writes it.
std::expected<void, std::string> write_resolved_content(const fs::path& target, const std::string& bytes) {
  if (auto written = tw2::vcs::write_file_atomically(target, git::in_encoding_of(target, bytes)); !written)
    return std::unexpected(written.error().message());
  return {};
}

}  // namespace

// Recognises the error by its displayed text, so the fallback depends on this exact wording and
// capitalisation staying in the engine's message.
bool is_invalid_merge_type_error(const vcs::VcsError& error) {
  return error.display().find("Invalid merge type") != std::string::npos;
}

// An active revert is certain and gets no fallback, even when a merge is in progress. Otherwise a
// merge in progress tries Merge and then CherryPick, and no merge in progress tries CherryPick and
// then Revert.
ConflictKindChoice choose_conflict_kind(const std::optional<ActiveOperation>& active, bool merge_in_progress) {
  if (active && active->kind == ActiveOperation::Kind::Revert) return {ConflictOperationKind::Revert, std::nullopt};
  if (merge_in_progress) return {ConflictOperationKind::Merge, ConflictOperationKind::CherryPick};
  return {ConflictOperationKind::CherryPick, ConflictOperationKind::Revert};
}

// Makes at most two calls. The second happens only when the first was refused for its merge type;
// any other error is returned as it is, since repeating the call under another kind would hide the
// real cause. When the second call is made, its result is final, and the first error is dropped.
std::expected<void, vcs::VcsError> run_conflict_call_with_fallback(const ConflictKindChoice& choice,
                                                                   ConflictAction action,
                                                                   const ConflictCallInputs& inputs,
                                                                   const LogScope& log_scope) {
  auto first = run_conflict_call(choice.first, action, inputs, log_scope);
  if (first || !choice.fallback || !is_invalid_merge_type_error(first.error())) return first;
  return run_conflict_call(*choice.fallback, action, inputs, log_scope);
}

// For the `Content` case the text is written to disk before the engine is told the path is
// resolved, so the engine finds the final content in place. A refused target or failed write
// returns before the engine call, leaving the path conflicted.
std::expected<void, vcs::VcsError> resolve_conflicted_path(VosselServiceHooks& service, const BackendQueries& queries,
                                                           const std::string& path,
                                                           const ConflictResolution& resolution,
                                                           const LogScope& log_scope,
                                                           const std::optional<fs::path>& app_temp_folder) {
  using Case = ConflictResolution::Case;
  // The original `path` goes to the engine, while the contained `target` is used for writing only.
  const ConflictCallInputs inputs = flow_conflict_inputs(service, {path});
  if (resolution.which == Case::Content) {
    auto target = resolved_content_target(inputs.repository_root, path, app_temp_folder);
    if (!target) return std::unexpected(vcs::VcsError::internal("write resolved content: " + target.error()));
    if (auto written = write_resolved_content(*target, resolution.content); !written) {
      return std::unexpected(vcs::VcsError::internal("write resolved content: " + written.error()));
    }
  }
  if (auto resolved = run_guarded_conflict_action(service, queries, inputs, ConflictAction::Resolve, log_scope);
      !resolved) {
    return resolved;
  }
  return flow_reload_and_publish_changes(service);
}

// Marks all given paths as unresolved again in one conflict call, with the same guard, kind choice
// and reload as resolving.
std::expected<void, vcs::VcsError> backend_merge_unresolve(VosselServiceHooks& service, const BackendQueries& queries,
                                                           const std::vector<std::string>& paths,
                                                           const LogScope& log_scope) {
  const ConflictCallInputs inputs = flow_conflict_inputs(service, paths);
  if (auto unresolved = run_guarded_conflict_action(service, queries, inputs, ConflictAction::Unresolve, log_scope);
      !unresolved) {
    return unresolved;
  }
  return flow_reload_and_publish_changes(service);
}

// Decides whether local work would stand in the way of an abort. An entry with `flags[3]` set,
// `flags[2]` clear and state 3 blocks; the same entry with state 0, 6 or 8 does not, nor does one
// whose conflict is settled.
bool is_abort_blocking_entry(const ScannedStatusEntry& entry) {
  return !entry.conflict_settled && entry.flags[3] && !entry.flags[2] && entry.state >= 1 && entry.state <= 5;
}

// Aborts the operation in progress with three possible outcomes: blocked, failed or aborted. The
// blocking check comes first and changes nothing, so a blocked abort leaves the merge exactly as
// it was.
AbortOutcome backend_merge_abort(VosselServiceHooks& service, const BackendQueries& queries,
                                 const LogScope& log_scope) {
  const ConflictCallInputs inputs = flow_conflict_inputs(service, {});
  auto status = queries.status_scanned(inputs.repository_root, inputs.identity, log_scope);
  if (!status) return AbortFailed{std::move(status.error())};
  // The first blocking entry is enough; the message is general and names no path.
  for (const auto& entry : status->entries) {
    if (is_abort_blocking_entry(entry)) {
      const vcs::VcsError blocked = vcs::vcs_errors::AbortBlocked{std::string(kAbortBlockedText)};
      return AbortBlockedOutcome{blocked.user_message()};
    }
  }
  {
    // The braces end the guard's life before the reloads below, so it covers the engine call and
    // not the refresh.
    const std::unique_ptr<OperationGuard> guard = service.operation_guard();
    // The scan above already tells whether a merge is in progress, so no separate probe is made
    // here.
    const ConflictKindChoice choice = choose_conflict_kind(service.active_operation(), status->merge_in_progress);
    auto aborted = run_conflict_call_with_fallback(choice, ConflictAction::Abort, inputs, log_scope);
    if (!aborted) return AbortFailed{std::move(aborted.error())};
  }
  // Cleared only after the engine has aborted, and before the reloads, so a failing reload cannot
  // leave an operation marked active that has already ended.
  service.clear_active_operation();
  // All three run to completion before their results are looked at.
  auto state = service.reload_service_state();
  auto [changes, history] = service.load_changes_and_history(true);
  // When several reloads failed, the first in this order is reported: state, changes, history.
  for (auto* reload : {&state, &changes, &history}) {
    if (!*reload) return AbortFailed{std::move(reload->error())};
  }
  service.publish_state_slices({StateSlice::Changes, StateSlice::Tree});
  return AbortAborted{};
}

}  // namespace tw2::vossel
