#include "tw2/operations/commit_operation.hpp"

#include <algorithm>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/flows/commit_paths.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::operations {

using git_service::SliceKind;

std::expected<std::vector<std::string>, CommandError> resolve_commit_paths(const OperationEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const CommitSelection& selection) {
  if (handle.is_vossel()) {
    auto vossel = vossel_operations(env);
    if (!vossel) return std::unexpected(CommandError(vossel.error()));
    return (*vossel)->resolve_commit_paths(handle, selection);
  }
  auto changes = projects::get_or_load_changes_state(*handle.git);
  if (!changes) return std::unexpected(CommandError(std::move(changes.error())));
  return projects::resolve_selection_paths(*changes, selection, {}, projects::SelectionMode::Plain).paths;
}

namespace {

struct CommitMatch {
  std::vector<std::string> to_commit, left_out;
};

CommitMatch match_selection_to_changes(const CommitSelection& selection, const git_service::ChangesState& changes,
                                       bool take_versions) {
  CommitMatch m;
  auto mode = take_versions ? projects::SelectionMode::TakeVersions : projects::SelectionMode::Plain;
  auto resolved = projects::resolve_selection_paths(changes, selection, {}, mode);
  if (std::holds_alternative<SelectionPaths>(selection)) {
    auto normalized = projects::normalize_selected_paths(changes, selection);
    std::vector<std::string> candidates;
    for (const auto& p : git_service::changes_listed_paths(changes)) candidates.push_back(p);
    m.left_out = projects::filter_changed_paths_by_selection(candidates, normalized).second;
  }
  for (auto& p : resolved.paths)
    if (std::find(m.left_out.begin(), m.left_out.end(), p) == m.left_out.end()) m.to_commit.push_back(std::move(p));
  return m;
}

// The chosen paths of a Vossel selection that no current change is or lies
// under (the back end hands a chosen path on as it is when nothing matched
// it). Unchanged and ignored entries are no changes.
std::expected<std::vector<std::string>, vcs::VcsError> vossel_left_out(VosselOperations& vossel,
                                                                       const RepoHandle& handle,
                                                                       const SelectionPaths& chosen) {
  auto entries = vossel.working_changes(handle);
  if (!entries) return std::unexpected(std::move(entries.error()));
  constexpr std::uint8_t kUnchanged = 0, kIgnored = 7;
  auto covers = [](const std::string& chosen_path, const std::string& path) {
    // The root ("") covers every path.
    const std::string prefix = chosen_path.empty() || chosen_path.ends_with('/') ? chosen_path : chosen_path + "/";
    return path == chosen_path || path.starts_with(prefix);
  };
  std::vector<std::string> out;
  for (const auto& c : chosen.paths) {
    bool matched = false;
    for (const auto& e : *entries) {
      if (e.status == kUnchanged || e.status == kIgnored) continue;
      if (covers(c, e.path) || (e.previous_path && covers(c, *e.previous_path))) {
        matched = true;
        break;
      }
    }
    if (!matched && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::expected<CommitPaths, CommandError> vossel_commit_paths(VosselOperations& vossel, const RepoHandle& handle,
                                                            const CommitSelection& selection) {
  auto paths = vossel.resolve_commit_paths(handle, selection);
  if (!paths) return std::unexpected(paths.error());
  const auto* chosen = std::get_if<SelectionPaths>(&selection);
  if (!chosen) return CommitPaths{std::move(*paths), {}, std::nullopt};
  auto left_out = vossel_left_out(vossel, handle, *chosen);
  if (!left_out) return std::unexpected(CommandError(std::move(left_out.error())));
  if (!left_out->empty()) {
    // A move made on disk since the last load may be what the path names.
    if (auto moved = vossel.process_disk_moves(handle); !moved) return std::unexpected(CommandError(std::move(moved.error())));
    paths = vossel.resolve_commit_paths(handle, selection);
    if (!paths) return std::unexpected(paths.error());
    left_out = vossel_left_out(vossel, handle, *chosen);
    if (!left_out) return std::unexpected(CommandError(std::move(left_out.error())));
  }
  std::vector<std::string> to_commit;
  for (auto& p : *paths)
    if (std::find(left_out->begin(), left_out->end(), p) == left_out->end()) to_commit.push_back(std::move(p));
  return CommitPaths{std::move(to_commit), std::move(*left_out), std::nullopt};
}

}  // namespace

std::expected<CommitPaths, CommandError> prepare_commit_paths(const OperationEnv& env, const RepoHandle& handle,
                                                              const CommitSelection& selection, bool take_versions,
                                                              bool with_repo_info) {
  if (handle.is_vossel()) {
    auto vossel = vossel_operations(env);
    if (!vossel) return std::unexpected(CommandError(vossel.error()));
    return vossel_commit_paths(**vossel, handle, selection);
  }
  // No file watcher keeps the stored changes current in this build: read the
  // status first, so that "all" never commits a stale picture.
  // The page is told of a picture the read changed: a commit refused or failed
  // next would leave it showing the old one, and no later reload would differ.
  const std::uint64_t version_before = handle.git->state().changes.version();
  struct AnnounceRescan {
    const OperationEnv& env;
    const RepoHandle& handle;
    std::uint64_t before;
    ~AnnounceRescan() {
      if (handle.git->state().changes.version() != before)
        publish_state_slice(env, handle.project_id, handle.repo_id, SliceKind::Changes);
    }
  } announce{env, handle, version_before};
  std::optional<std::uint64_t> read_at;
  if (with_repo_info) {
    auto fresh = git_service::rescan_changes_with_repo_info(*handle.git);
    if (!fresh) return std::unexpected(CommandError(std::move(fresh.error())));
    read_at = *fresh;
  } else if (auto fresh = projects::rescan_changes_state(*handle.git, projects::FlowContext{}); !fresh) {
    return std::unexpected(CommandError(std::move(fresh.error())));
  }
  auto changes = projects::get_or_load_changes_state(*handle.git);
  if (!changes) return std::unexpected(CommandError(std::move(changes.error())));
  auto first = match_selection_to_changes(selection, *changes, take_versions);
  if (first.left_out.empty()) return CommitPaths{std::move(first.to_commit), {}, read_at};
  // A path the user just changed may not be in the stored changes yet.
  if (auto rescanned = projects::rescan_changes_state(*handle.git, projects::FlowContext{}); !rescanned)
    return std::unexpected(CommandError(std::move(rescanned.error())));
  auto again = git_service::read_state_slice_clone(*handle.git);
  if (!again) return std::unexpected(CommandError(std::string(projects::kChangesUnavailableText)));
  auto second = match_selection_to_changes(selection, *again, take_versions);
  return CommitPaths{std::move(second.to_commit), std::move(second.left_out), read_at};
}

namespace {
commands::OpenProject scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

std::string error_text(const CommandError& error) { return command_error_to_ipc_error(error); }
}  // namespace

std::expected<std::vector<std::string>, std::string> run_commit_command(const OperationEnv& env,
                                                                      const CommitArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(error_text(handle.error()));
  auto scoped = scope_selection_to_repo(args.selection, handle->repo_id);
  if (!scoped) return std::unexpected(scoped.error());
  const bool take_versions = args.take_versions.value_or(false);
  auto paths = prepare_commit_paths(env, *handle, *scoped, take_versions, true);
  if (!paths) return std::unexpected(error_text(paths.error()));
  if (paths->to_commit.empty())
    return std::unexpected(error_text(vcs::VcsError(vcs::vcs_errors::NothingToCommit{})));
  std::vector<std::string> left_out;
  left_out.reserve(paths->left_out.size());
  for (const auto& p : paths->left_out) left_out.push_back(vcs::join_with_slash(handle->repo_id, dispatch::lossy_text(p)));
  const std::string bucket(vcs_analytics::file_count_bucket_label(paths->to_commit.size()));

  auto record = new_scoped_operation(scope_of(*handle), handle->repo_id, "commit", "pencil", "Commit");
  record.cancelable = true;
  if (args.window) record = with_operation_detail(std::move(record), *args.window);

  OperationBody body;
  if (handle->is_vossel()) {
    body = [&](OperationContext& context) -> std::expected<nlohmann::ordered_json, CommandError> {
      auto vossel = vossel_operations(env);
      if (!vossel) return std::unexpected(CommandError(vossel.error()));
      VosselCommitRequest request{args.message, paths->to_commit, args.ignore_accept, args.ignore_decline,
                                  take_versions};
      auto committed = (*vossel)->commit(*handle, request, context);
      if (!committed) return std::unexpected(CommandError(std::move(committed.error())));
      // A Vossel project is one repository: its slices are the root's.
      for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState})
        publish_state_slice(env, handle->project_id, "", slice);
      return nlohmann::ordered_json(nullptr);
    };
  } else {
    body = [&](OperationContext& context) -> std::expected<nlohmann::ordered_json, CommandError> {
      git_service::CommitRequest request;
      request.message = args.message;
      request.paths = paths->to_commit;
      request.progress = projects::flow_progress_relay(flow_context_of(context));
      request.accepted_ignore_ids = args.ignore_accept;
      request.declined_ignore_ids = args.ignore_decline;
      request.state_read_at = paths->state_read_at;
      auto committed = git_service::commit_changes_action(*handle->git, request);
      if (!committed) return std::unexpected(CommandError(std::move(committed.error())));
      return nlohmann::ordered_json(nullptr);
    };
  }
  auto result = env.registry ? env.registry->run(std::move(record), body)
                             : std::expected<nlohmann::ordered_json, std::string>(
                                   std::unexpect, std::string(commands::kNoOperationsText));
  if (result && !handle->is_vossel()) env.repos->reconcile_submodules_after_write(*handle);

  vcs_analytics::Outcome outcome;
  if (!result) outcome = vcs_analytics::Failure{result.error()};
  auto properties = telemetry::Properties::object();
  properties["file_count_bucket"] = bucket;
  record_analytics(env, vcs_analytics::vcs_outcome_event(handle->is_vossel(), outcome, "git_changes_committed",
                                                         "vossel_changes_committed", std::move(properties), "commit"));
  if (!result) return std::unexpected(result.error());
  return left_out;
}

}  // namespace tw2::operations
