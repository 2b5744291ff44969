/*
 * Settles one conflicted path to ours, theirs or hand-edited content, as a registered operation of
 * its project. The request's path is first split into a repository and a path inside it, then the
 * resolution text is parsed, and only after that does the operation body touch git and reload the
 * cached state. The blobs git reports leave the body through a captured variable; once the
 * operation has succeeded they go into the merge store and an analytics event is recorded. A store
 * problem is logged and leaves the result as it is.
 */
#include "tw2/commands/merge/resolve_conflict_operation.hpp"

#include <mutex>

#include "merge_internal.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/merge_store/merge_store.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/vcs_analytics/vcs_analytics.hpp"

namespace tw2::commands::merge {
namespace {

namespace store = tw2::merge_store;
using nlohmann::json;
using operations::CommandError;

void resolve_store_warning(std::string message) {
  logging::log(logging::Level::Warn, "tw2_desktop::commands::merge_store", message);
}

// The mutex belongs to the located store and is held across the write. It is declared before the
// lock, so it is released first and let go of afterwards.
void record_resolved(const vcs::VcsCommandEnv& env, const operations::RepoHandle& repo, const std::string& path,
                     const git::ResolvedBlobs& blobs) {
  auto located = locate_store_or_warn(env, repo);
  if (!located) return;
  auto mutex = store::merge_store_mutex(*located);
  std::lock_guard lock(*mutex);
  if (auto written = store::record_resolved_path(*located, path, blobs); !written)
    resolve_store_warning("merge store not written: " + written.error().display());
}

}  // namespace

std::expected<git::ResolvedBlobs, std::string> resolve_conflict_operation(const vcs::VcsCommandEnv& env,
                                                                          const ResolveConflictRequest& request) {
  auto found = vcs::resolve_repo_for_path(env, request.project_id, request.path);
  if (!found) return std::unexpected(command_error_text(found.error()));
  auto& [repo, inside] = *found;
  // A busy project is refused before the resolution text is looked at, so a request with both
  // problems hears about the running operation.
  if (env.operations && env.operations->registry)
    if (auto free = env.operations->registry->check_conflict(repo.project_id, std::nullopt); !free)
      return std::unexpected(operations::command_error_to_ipc_error(CommandError(free.error())));

  git::ConflictResolution resolution;
  std::string analytics;
  if (request.resolution == "Ours") {
    resolution.kind = git::ConflictResolution::Kind::Ours;
    analytics = "ours";
  } else if (request.resolution == "Theirs") {
    resolution.kind = git::ConflictResolution::Kind::Theirs;
    analytics = "theirs";
  } else if (request.resolution == "Resolved") {
    resolution.kind = git::ConflictResolution::Kind::Resolved;
    // Content counts for "Resolved" alone; the other two resolutions ignore whatever the request
    // carries.
    resolution.content = request.content;
    analytics = "manual";
  } else {
    return std::unexpected("unknown resolution: " + request.resolution);
  }

  // Registered on both back ends: nothing else of the project starts while
  // the index and the working file change.
  auto record = vcs::scoped_record(repo, "resolve_conflict", "mergeBranch", "Resolve Conflict", request.window);
  record.exclusive = true;
  record.cancelable = false;
  // Filled by the body below, since the operation's own JSON result is null.
  git::ResolvedBlobs blobs;
  auto ran = vcs::run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<json, CommandError> {
    // Both outcomes are errors, so a Vossel repository never reaches the dereference of
    // `repo.git`.
    if (repo.is_vossel()) {
      auto side = vcs::require_vossel(env);
      return std::unexpected(CommandError(side ? std::string(vcs::vossel_unavailable_text) : side.error()));
    }
    auto& service = *repo.git;
    if (git_service::state_not_ready(service))
      return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{}).display()));
    auto resolved = git::resolve_conflict_path(service.provider(), service.root(), inside, resolution);
    if (!resolved) return std::unexpected(CommandError(resolved.error().display()));
    // From here on git has changed the path; if the reload fails, the caller gets that error and
    // the store and event steps are skipped.
    blobs = *resolved;
    auto reloaded = git_service::reload_state_after_head_change(
        service, {git_service::SliceKind::Changes, git_service::SliceKind::Tree, git_service::SliceKind::RepoInfo});
    if (!reloaded) return std::unexpected(CommandError(reloaded.error().display()));
    env.projects->reconcile_submodules_after_write(repo);
    return json(nullptr);
  });
  if (!ran) return std::unexpected(ran.error());
  // The store is keyed by the repository-relative path, not by `request.path`.
  record_resolved(env, repo, inside, blobs);
  vcs::record_event(env, vcs_analytics::conflict_resolved_event(repo.is_vossel(), analytics, 1));
  return blobs;
}

}  // namespace tw2::commands::merge
