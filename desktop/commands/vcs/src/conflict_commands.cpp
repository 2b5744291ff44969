// One conflicted file of a stopped merge, rebase, cherry-pick or revert
// settled: our side, their side, or marked resolved (with the merged text).

#include <mutex>

#include "commands_internal.hpp"
#include "tw2/commands/vcs/repo_merge_store.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/merge_store/merge_store.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;

namespace {

ordered_json blob_text(const std::optional<std::string>& id) { return id ? ordered_json(*id) : ordered_json(nullptr); }

void store_warning(std::string message) {
  logging::log(logging::Level::Warn, "tw2_desktop::commands::merge_store", message);
}

// The settled path joins its repository's merge store with its stage ids, so
// that putting it back into conflict can restore them. Never fails the command.
void record_in_merge_store(const VcsCommandEnv& env, const RepoHandle& handle, const std::string& path,
                           const git::ResolvedBlobs& blobs) {
  auto located = locate_repo_merge_store(env, handle);
  if (!located) return store_warning("merge store not found: " + located.error());
  auto mutex = tw2::merge_store::merge_store_mutex(*located);
  std::lock_guard lock(*mutex);
  if (auto written = tw2::merge_store::record_resolved_path(*located, path, blobs); !written)
    store_warning("merge store not written: " + written.error().display());
}

CommandResult resolve_conflict(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  TW2_VCS_ARG(resolution, dispatch::read_string(a, "resolution"));
  TW2_VCS_ARG(content, dispatch::read_opt_string(a, "content"));
  const auto window = calling_window(a);
  return with_vcs_command_log("resolve_conflict", [&]() -> CommandResult {
    // The request itself is judged first: a resolution no back end knows is
    // wrong whatever the project's state.
    git::ConflictResolution chosen;
    std::string analytics_value;
    if (*resolution == "Ours") chosen.kind = git::ConflictResolution::Kind::Ours, analytics_value = "ours";
    else if (*resolution == "Theirs") chosen.kind = git::ConflictResolution::Kind::Theirs, analytics_value = "theirs";
    else if (*resolution == "Resolved") chosen.kind = git::ConflictResolution::Kind::Resolved, analytics_value = "manual";
    else return reply_error("unknown resolution: " + *resolution);
    if (chosen.kind == git::ConflictResolution::Kind::Resolved) chosen.content = *content;
    auto held = resolve_repo_for_path(env, *project_id, *path);
    if (!held) return reply_plain_error(held.error());
    const auto& handle = held->first;
    if (env.operations && env.operations->registry)
      if (auto free = env.operations->registry->check_conflict(handle.project_id, std::nullopt); !free)
        return reply_ipc_error(CommandError(std::move(free.error())));
    // Refused before anything changes while the state still loads from its cache.
    if (handle.git && git_service::state_not_ready(*handle.git))
      return reply_display_error(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{}));
    auto record = scoped_record(handle, "resolve_conflict", "mergeBranch", "Resolve Conflict", window);
    // Exclusive: an operation that began after the check above still makes the
    // registry refuse this one, so two never change the working copy at once.
    record.exclusive = true;
    record.cancelable = false;  // the Git resolution runs to its end, and no Vossel operation is cancelable
    // A failed Git resolution is replied as its display text, as it would be
    // without the operation; the operation's "op:failed" still carries the
    // error object. A Vossel failure is replied as the operation tells it.
    std::optional<std::string> git_failure;
    // Set once the back end has settled the path: its stage ids are kept even
    // when the state reload after it fails, so that it can still be put back
    // into conflict.
    std::optional<git::ResolvedBlobs> settled;
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      if (handle.is_vossel()) {
        auto blobs = env.vossel->resolve_conflict(handle, held->second, chosen, context);
        if (!blobs) return std::unexpected(CommandError(std::move(blobs.error())));
        settled = *blobs;
        ordered_json r;
        r["base_oid"] = blob_text(blobs->base_oid);
        r["ours_oid"] = blob_text(blobs->ours_oid);
        r["theirs_oid"] = blob_text(blobs->theirs_oid);
        return r;
      }
      auto& service = *handle.git;
      auto failed = [&](tw2::vcs::VcsError error) -> std::expected<ordered_json, CommandError> {
        git_failure = error.display();
        return std::unexpected(CommandError(std::move(error)));
      };
      auto blobs = git::resolve_conflict_path(service.provider(), service.root(), held->second, chosen);
      if (!blobs) return failed(std::move(blobs.error()));
      settled = *blobs;
      auto reloaded = git_service::reload_state_after_head_change(
          service, {git_service::SliceKind::Changes, git_service::SliceKind::RepoInfo, git_service::SliceKind::Tree});
      if (!reloaded) return failed(std::move(reloaded.error()));
      ordered_json r;
      r["base_oid"] = blob_text(blobs->base_oid);
      r["ours_oid"] = blob_text(blobs->ours_oid);
      r["theirs_oid"] = blob_text(blobs->theirs_oid);
      return r;
    });
    if (result && !handle.is_vossel()) env.projects->reconcile_submodules_after_write(handle);
    if (settled) record_in_merge_store(env, handle, held->second, *settled);
    if (result) record_event(env, vcs_analytics::conflict_resolved_event(handle.is_vossel(), analytics_value, 1));
    if (!result) return reply_error(git_failure.value_or(result.error()));
    return *result;
  });
}

}  // namespace

void install_conflict_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "resolve_conflict", env, resolve_conflict);
}

}  // namespace tw2::commands::vcs
