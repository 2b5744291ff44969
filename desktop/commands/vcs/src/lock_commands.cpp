// The server's file locks of a Vossel project: take, release and list them.
// Paths are the project's own (relative, no ".." parts); a lock another
// person holds fails the command with "{path} is locked by {owner}".

#include "commands_internal.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using operations::CommandError;

namespace {

// Starting from an explicit array makes an empty lock list reply as [] and not null. The ordered
// type keeps the keys in the order written here, and "lockedAt" carries the millisecond value
// unchanged.
nlohmann::ordered_json locks_json(const std::vector<VosselCommandSide::FileLock>& locks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& lock : locks)
    out.push_back({{"path", lock.path}, {"owner", lock.owner}, {"lockedAt", lock.locked_at_ms}, {"mine", lock.mine}});
  return out;
}

// The project's Vossel repository and the paths inside it; the refusal as
// the reply otherwise.
std::expected<std::pair<RepoHandle, std::vector<std::string>>, json> vossel_paths(
    const VcsCommandEnv& env, const std::string& project_id, const std::vector<std::string>& paths) {
  // An empty list must stop here, because the handle returned at the end is only set inside the
  // loop.
  if (paths.empty()) return std::unexpected(json("no paths given"));
  std::optional<RepoHandle> handle;
  std::vector<std::string> inside;
  for (const auto& path : paths) {
    auto held = resolve_repo_for_path(env, project_id, path);
    // reply_plain_error builds a whole command reply; only its error value is taken out, since
    // this function returns a bare json refusal.
    if (!held) return std::unexpected(reply_plain_error(held.error()).error());
    if (!held->first.is_vossel()) return std::unexpected(json(std::string(kVosselOnlyText)));
    // An empty inner path names no file to lock, and inner paths are expected with forward
    // slashes: "art/tree.png" passes, "art\tree.png" is refused. One bad path refuses the whole
    // list before the server is asked anything.
    if (held->second.empty() || held->second.find('\\') != std::string::npos)
      return std::unexpected(json("Invalid project path: " + path));
    if (!handle) handle = held->first;
    inside.push_back(held->second);
  }
  // The dereference holds because a non-empty list that got through the loop has set the handle on
  // its first pass.
  return std::pair{*handle, std::move(inside)};
}

CommandResult lock_files(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(paths, dispatch::read_string_list(a, "paths"));
  return with_vcs_command_log("lock_files", [&]() -> CommandResult {
    auto target = vossel_paths(env, *project_id, *paths);
    if (!target) return std::unexpected(std::move(target.error()));
    auto locked = env.vossel->lock_files(target->first, target->second);
    if (!locked) return reply_ipc_error(CommandError(std::move(locked.error())));
    return locks_json(*locked);
  });
}

// Takes the same path checks as lock_files, but a success replies null, so a caller that wants the
// remaining locks has to ask list_locks.
CommandResult unlock_files(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(paths, dispatch::read_string_list(a, "paths"));
  return with_vcs_command_log("unlock_files", [&]() -> CommandResult {
    auto target = vossel_paths(env, *project_id, *paths);
    if (!target) return std::unexpected(std::move(target.error()));
    auto released = env.vossel->unlock_files(target->first, target->second);
    if (!released) return reply_ipc_error(CommandError(std::move(released.error())));
    return json(nullptr);
  });
}

// Works on the whole repository, so it resolves the project without a path and makes the Vossel
// check itself instead of going through vossel_paths.
CommandResult list_locks(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  return with_vcs_command_log("list_locks", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, std::nullopt);
    if (!handle) return reply_plain_error(handle.error());
    if (!handle->is_vossel()) return reply_error(std::string(kVosselOnlyText));
    auto locks = env.vossel->list_locks(*handle);
    if (!locks) return reply_ipc_error(CommandError(std::move(locks.error())));
    return locks_json(*locks);
  });
}

}  // namespace

void install_lock_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "lock_files", env, lock_files);
  install(d, "unlock_files", env, unlock_files);
  install(d, "list_locks", env, list_locks);
}

}  // namespace tw2::commands::vcs
