/*
 * Answers the "working_copy_status" command: it picks the repository from the arguments, asks that
 * repository's back end for its status and turns the result into JSON. Git's paths are relative to
 * the repository they come from, so a submodule's status is rewritten to project-relative paths
 * before the reply is built. The Vossel branch replies with its paths as they come.
 */
#include "tw2/commands/merge/working_copy_status.hpp"

#include <map>

#include "merge_internal.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::merge {
namespace {

using nlohmann::json;
using Kind = git::WorkingCopyFileStatus::Kind;

// The pointer leads into the alternative `op` holds now, so it is good only while `op` lives and
// keeps that alternative. `None` has no path list, which is why the choice is made at compile
// time.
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

// For the submodule libs/mid, an entry mid.txt becomes libs/mid/mid.txt. An empty id returns the
// status unchanged.
git_service::ProjectWorkingCopyStatus prefix_status_paths(git_service::ProjectWorkingCopyStatus status,
                                                          const std::string& repo_id) {
  if (repo_id.empty()) return status;
  auto join = [&](const std::string& p) { return tw2::vcs::join_with_slash(repo_id, p); };
  for (auto& e : status.entries) {
    e.path = join(e.path);
    // A file can be renamed both in the index and in the working tree, so each side's source is
    // joined; for other kinds `from` is left alone.
    for (auto* side : {&e.index_status, &e.worktree_status})
      if (side->kind == Kind::Renamed || side->kind == Kind::Copied) side->from = join(side->from);
  }
  if (auto* paths = op_paths(status.in_progress)) prefix_all_paths(repo_id, *paths);
  // Map keys cannot be edited in place, so the map is rebuilt under the joined keys and the values
  // are moved over.
  std::map<std::string, git_service::PathDisplayMetadata> keyed;
  for (auto& [k, v] : status.conflict_metadata) keyed.emplace(join(k), std::move(v));
  status.conflict_metadata = std::move(keyed);
  return status;
}

// Both back ends' statuses pass through here, so their replies have the same shape.
nlohmann::ordered_json working_copy_status_reply(const git_service::ProjectWorkingCopyStatus& s) {
  git::WorkingCopyStatus record;
  record.entries = s.entries;
  record.branch = s.branch;
  record.is_detached = s.is_detached;
  record.is_unborn = s.is_unborn;
  record.head_oid = s.head_commit;
  record.in_progress = s.in_progress;
  record.is_merging = s.is_merging;
  record.is_rebasing = s.is_rebasing;
  record.conflict_side_revs = s.conflict_side_revs;
  record.needs_sync = s.needs_sync;
  std::map<std::string, commands::ConflictFileMetadata> conflicts;
  for (const auto& [path, m] : s.conflict_metadata)
    conflicts.emplace(path,
                      commands::ConflictFileMetadata{m.thumbnail_key, m.object_class, m.display_name, m.is_submodule});
  return commands::working_copy_status_json(record, conflicts);
}

void install_working_copy_status_command(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("working_copy_status", [env](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    auto id = dispatch::read_uuid(a, "projectId");
    if (!id) return std::unexpected(id.error());
    auto repo = dispatch::read_opt_string(a, "repo");
    if (!repo) return std::unexpected(repo.error());
    std::optional<std::string> repo_id = *repo;
    // An empty "repo" means the same as none given.
    if (repo_id && repo_id->empty()) repo_id.reset();
    auto handle = vcs::resolve_project_repo(*env, *id, repo_id);
    if (!handle) return vcs::reply_plain_error(handle.error());
    if (handle->is_vossel()) {
      auto status = env->vossel->working_copy_status(*handle);
      if (!status) return std::unexpected(json(status.error().display()));
      return working_copy_status_reply(*status);
    }
    auto status = git_service::git_working_copy_status(*handle->git);
    if (!status) return std::unexpected(json(status.error()));
    // The resolved id, not the argument: "libs\\mid" names libs/mid.
    return working_copy_status_reply(prefix_status_paths(std::move(*status), handle->repo_id));
  });
}

}  // namespace tw2::commands::merge
