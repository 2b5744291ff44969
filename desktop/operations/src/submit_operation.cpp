/*
 * Commits the selected paths of a Vossel project, pushes the commit and, if that push fails, may
 * sync and push once more. Refusals before the commit, and a failed commit, come back as error
 * text. Once the commit exists, a failed push or sync is instead reported as an outcome object
 * with a type and the commit id, so the caller can tell that the commit stands. The operation's
 * lambda fills that object, and the code after the run picks the analytics from its type.
 */
#include "tw2/operations/submit_operation.hpp"

#include <chrono>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/operations/commit_operation.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::operations {

using git_service::SliceKind;
using nlohmann::ordered_json;

namespace {
ordered_json submit_outcome(std::string type, const std::string& commit_id) {
  ordered_json out;
  out["type"] = std::move(type);
  out["commitId"] = commit_id;
  return out;
}

// The commit is made by then: a text that is not UTF-8 (a server's, a path's)
// must not turn the outcome into a reply that cannot be written.
std::string reply_text(std::string_view text) { return dispatch::lossy_text(text); }

// Also the answer when a cancel is noticed right after the first push fails, before any sync has
// run.
ordered_json failed_recovery(const std::string& commit_id, std::string_view error) {
  auto out = submit_outcome("recoveryFailed", commit_id);
  out["error"] = reply_text(error);
  return out;
}
std::expected<ordered_json, std::string> submit_flow(const OperationEnv& env, const SubmitArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, std::nullopt);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  auto prepared = prepare_commit_paths(env, *handle, args.selection, false);
  if (!prepared) return std::unexpected(command_error_to_ipc_error(prepared.error()));
  // A chosen path without a change is left out rather than handed to the engine.
  const auto* paths = &prepared->to_commit;
  // Refused before a record exists, so no operation starts for an empty list and the caller gets
  // an error.
  if (paths->empty())
    return std::unexpected(command_error_to_ipc_error(CommandError(vcs::VcsError(vcs::vcs_errors::NothingToCommit{}))));
  if (!handle->is_vossel()) return std::unexpected(std::string("this operation is Vossel-only"));
  auto ops = vossel_operations(env);
  if (!ops) return std::unexpected(ops.error());
  auto& vossel = **ops;
  // Read once before the run; a missing setting counts as true, so recovery is on by default.
  const bool sync_after_submit =
      settings::load_application_settings(env.data_dir / "application.ini").vossel_sync_after_submit.value_or(true);

  auto record = new_operation_record("submit", "upload", "Submit", handle->project_id, handle->project_name);
  record.cancelable = false;
  const auto started = std::chrono::steady_clock::now();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);

  // The registry only receives null as the result; the real answer is left here by the lambda and
  // read after the run.
  ordered_json outcome;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    VosselCommitRequest request{args.message, *paths, args.ignore_accept, args.ignore_decline, std::nullopt};
    // The commit and the first push report into the first 60 % of the bar;
    // a recovery's sync and second push into the next 20 % each.
    auto first_share = narrow_operation_context(context, 0.0f, 0.6f);
    auto committed = vossel.commit(*handle, request, first_share);
    if (!committed) {
      // The engine may find nothing to commit even for a non-empty list. That ends the operation
      // as a success, with no commit id and no slices published.
      if (committed.error().is<vcs::vcs_errors::NothingToCommit>()) {
        outcome = ordered_json{{"type", "nothingToCommit"}};
        return nlohmann::ordered_json(nullptr);
      }
      return std::unexpected(CommandError(std::move(committed.error())));
    }
    const std::string& id = *committed;
    // Called on the spot, so each ending can return its own outcome while the publishing below
    // still runs for all of them: the commit has been made even when the push failed.
    outcome = [&]() -> ordered_json {
      auto pushed = vossel.push(*handle, first_share, std::nullopt);
      if (pushed) {
        if (!pushed->merged_by_server) return submit_outcome("pushed", id);
        auto out = submit_outcome("serverMerged", id);
        // The last revision listed is reported; the empty check is needed because back() on an
        // empty vector is undefined.
        out["serverRevision"] = pushed->revisions.empty() ? std::string() : pushed->revisions.back();
        return out;
      }
      // Asked before the setting, so a cancelled push is reported as "Cancelled" and no sync
      // starts after it.
      if (context.token.is_cancelled()) return failed_recovery(id, "Cancelled");
      if (!sync_after_submit) {
        auto out = submit_outcome("notPushed", id);
        out["error"] = reply_text(pushed.error().display());
        return out;
      }
      auto synced = [&] {
        auto share = narrow_operation_context(context, 0.6f, 0.8f);
        return vossel.sync_state(*handle, share, false);
      }();
      if (!synced)
        return failed_recovery(id, context.token.is_cancelled() ? "Cancelled" : synced.error().user_message());
      using Kind = VosselOperations::SyncState::Kind;
      // Both conflict kinds end the recovery without a second push. Only this type also leads to a
      // merge store refresh after the run.
      if (synced->kind == Kind::SyncedWithConflicts) {
        auto out = submit_outcome("recoverySyncedWithConflicts", id);
        out["conflicted"] = synced->conflicted;
        return out;
      }
      if (synced->kind == Kind::Conflicts) {
        auto out = submit_outcome("recoveryConflicts", id);
        ordered_json paths = ordered_json::array();
        for (const auto& path : synced->paths) paths.push_back(reply_text(path));
        out["paths"] = std::move(paths);
        return out;
      }
      // A cancel may arrive while the sync still succeeds; this stops it before the second push.
      if (context.token.is_cancelled()) return failed_recovery(id, "Cancelled");
      auto again = [&] {
        auto share = narrow_operation_context(context, 0.8f, 1.0f);
        return vossel.push(*handle, share, std::nullopt);
      }();
      // There is no further retry: a second failed push ends as recoveryFailed, even where another
      // sync might help.
      if (again) return submit_outcome("recovered", id);
      return failed_recovery(id, context.token.is_cancelled() ? "Cancelled" : again.error().user_message());
    }();
    for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState})
      publish_state_slice(env, handle->project_id, handle->repo_id, slice);
    return nlohmann::ordered_json(nullptr);
  });

  if (!result) return std::unexpected(result.error());
  // The type is present here, because each successful return of the lambda comes after an
  // assignment to outcome.
  const std::string type = outcome["type"];
  if (type == "recoverySyncedWithConflicts") vossel.refresh_merge_store(*handle);
  // Measured once the merge store is refreshed: the submit lasts until then.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Stays empty for nothingToCommit, which matches no branch below, so no event is sent for it.
  // The last branch can read "error" because both of its types are built with one.
  std::optional<vcs_analytics::Outcome> analytics;
  if (type == "pushed" || type == "serverMerged" || type == "recovered")
    analytics = std::monostate{};
  else if (type == "recoveryConflicts" || type == "recoverySyncedWithConflicts")
    analytics = vcs_analytics::Failure{"merge conflict"};
  else if (type == "notPushed" || type == "recoveryFailed")
    analytics = vcs_analytics::Failure{outcome["error"].get<std::string>()};
  if (analytics) {
    telemetry::Properties properties = telemetry::Properties::object();
    // Counts the paths handed to the commit, not the user's selection: unchanged paths were
    // already dropped.
    properties["file_count_bucket"] = std::string(vcs_analytics::file_count_bucket_label(paths->size()));
    properties["duration_bucket"] = std::string(vcs_analytics::duration_bucket_label(ms.count()));
    record_analytics(env, vcs_analytics::vcs_outcome_event(true, *analytics, "vossel_changes_submitted",
                                                           "vossel_changes_submitted", std::move(properties),
                                                           "submit"));
  }
  return outcome;
}
}  // namespace

std::expected<ordered_json, std::string> run_vossel_submit(const OperationEnv& env, const SubmitArgs& args) {
  // Every refusal counts as a failed submit, also those before the operation starts.
  auto outcome = submit_flow(env, args);
  // Only error text is recorded here. An outcome such as recoveryFailed has already sent its event
  // in submit_flow and would otherwise be counted twice.
  if (!outcome) record_analytics(env, vcs_analytics::operation_failed_event(true, "submit", outcome.error()));
  return outcome;
}

}  // namespace tw2::operations
