#include "tw2/commands/merge/working_copy_status.hpp"

#include "merge_internal.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::merge {
namespace {

using nlohmann::json;
using Kind = git::WorkingCopyFileStatus::Kind;

json status_json(const git::WorkingCopyFileStatus& s) {
  static constexpr const char* kNames[] = {"Unchanged", "Modified", "Added",   "Deleted",   "Renamed",
                                           "Copied",    "Untracked", "Ignored", "Conflicted"};
  const char* name = kNames[static_cast<std::size_t>(s.kind)];
  if (s.kind == Kind::Renamed || s.kind == Kind::Copied) return json{{name, {{"from", s.from}}}};
  return name;
}

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::vector<std::string>* op_paths(git::InProgressOp& op) {
  return std::visit(
      [](auto& v) -> std::vector<std::string>* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, git::in_progress_ops::None>)
          return nullptr;
        else
          return &v.conflict_paths;
      },
      op);
}


}  // namespace

void prefix_all_paths(const std::string& prefix, std::vector<std::string>& paths) {
  if (prefix.empty()) return;
  for (auto& p : paths) p = tw2::vcs::join_with_slash(prefix, p);
}

git_service::ProjectWorkingCopyStatus prefix_status_paths(git_service::ProjectWorkingCopyStatus status,
                                                          const std::string& repo_id) {
  if (repo_id.empty()) return status;
  auto join = [&](const std::string& p) { return tw2::vcs::join_with_slash(repo_id, p); };
  for (auto& e : status.entries) {
    e.path = join(e.path);
    for (auto* side : {&e.index_status, &e.worktree_status})
      if (side->kind == Kind::Renamed || side->kind == Kind::Copied) side->from = join(side->from);
  }
  if (auto* paths = op_paths(status.in_progress)) prefix_all_paths(repo_id, *paths);
  std::map<std::string, git_service::PathDisplayMetadata> keyed;
  for (auto& [k, v] : status.conflict_metadata) keyed.emplace(join(k), std::move(v));
  status.conflict_metadata = std::move(keyed);
  return status;
}

json working_copy_status_json(const git_service::ProjectWorkingCopyStatus& s) {
  json entries = json::array();
  for (const auto& e : s.entries) {
    json sub = nullptr;
    if (e.submodule_state)
      sub = {{"commit_changed", e.submodule_state->commit_changed},
             {"has_tracked_changes", e.submodule_state->has_tracked_changes},
             {"has_untracked_changes", e.submodule_state->has_untracked_changes}};
    entries.push_back({{"path", e.path},
                       {"index_status", status_json(e.index_status)},
                       {"worktree_status", status_json(e.worktree_status)},
                       {"submodule_state", std::move(sub)},
                       {"head_oid", opt_text(e.head_object_id)}});
  }
  json metadata = json::object();
  for (const auto& [path, m] : s.conflict_metadata)
    metadata[path] = {{"thumbnail_key", opt_text(m.thumbnail_key)},
                      {"object_class", opt_text(m.object_class)},
                      {"display_name", opt_text(m.display_name)},
                      {"is_submodule", m.is_submodule}};
  json revs = nullptr;
  if (s.conflict_side_revs)
    revs = {{"ours_rev", s.conflict_side_revs->ours_rev}, {"theirs_rev", s.conflict_side_revs->theirs_rev}};
  return {{"entries", std::move(entries)},
          {"branch", opt_text(s.branch)},
          {"is_detached", s.is_detached},
          {"is_unborn", s.is_unborn},
          {"head_commit", opt_text(s.head_commit)},
          {"in_progress", json::parse(commands::in_progress_op_json(s.in_progress).dump())},
          {"is_merging", s.is_merging},
          {"is_rebasing", s.is_rebasing},
          {"conflict_metadata", std::move(metadata)},
          {"conflict_side_revs", std::move(revs)},
          {"needs_sync", s.needs_sync}};
}

void install_working_copy_status_command(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("working_copy_status", [env](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    auto id = dispatch::read_uuid(a, "projectId");
    if (!id) return std::unexpected(id.error());
    auto repo = dispatch::read_opt_string(a, "repo");
    if (!repo) return std::unexpected(repo.error());
    std::optional<std::string> repo_id = *repo;
    if (repo_id && repo_id->empty()) repo_id.reset();
    auto handle = vcs::resolve_project_repo(*env, *id, repo_id);
    if (!handle) return vcs::reply_plain_error(handle.error());
    if (handle->is_vossel()) {
      auto status = env->vossel->working_copy_status(*handle);
      if (!status) return std::unexpected(json(status.error().display()));
      return working_copy_status_json(*status);
    }
    auto status = git_service::git_working_copy_status(*handle->git);
    if (!status) return std::unexpected(json(status.error()));
    return working_copy_status_json(prefix_status_paths(std::move(*status), repo_id.value_or("")));
  });
}

}  // namespace tw2::commands::merge
