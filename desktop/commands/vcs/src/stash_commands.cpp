// The stash commands of Git repositories: save, apply, pop, drop, list, the
// files of a stash and taking chosen files out of one. A stash is named to
// git by its position; the commands that act on one also take the stash's
// commit id ("stashId", as `stash_list` reports it) and act on the stash
// with that id wherever it now stands, so a list that went stale never hits
// another stash.

#include <algorithm>
#include <set>

#include "commands_internal.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/records/view_fields.hpp"
#include "tw2/commands/vcs/stash_paths.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/stash.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/stash_actions.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/flows/commit_paths.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using git_service::SliceKind;

inline constexpr std::string_view kStashGoneText =
    "This stash is no longer in the stash list. Reload the list and try again.";

namespace {

// Any position is handed to git, which alone knows how many stashes there are.
dispatch::ArgResult<std::uint64_t> read_index(const CommandArgs& a) { return dispatch::read_u64(a, "index"); }

// git reads "stash@{N}" with N of nine or more digits as a date (and wraps N
// at 32 bits), so such a position would pick some other stash instead of
// failing.
inline constexpr std::uint64_t kFirstDatePosition = 100000000;

// A position git takes as a position, for every command that acts on the
// stash at it.
dispatch::ArgResult<std::uint32_t> read_small_index(const CommandArgs& a) {
  auto n = read_index(a);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= kFirstDatePosition)
    return std::unexpected(
        dispatch::arg_error(a, "index", dispatch::value_error_text(*a.get("index"), "a stash position")));
  return static_cast<std::uint32_t>(*n);
}

// The stashes with their commit ids, from one listing: an id always belongs
// to the entry beside it, even while another stash is pushed or dropped.
git::GitExpected<std::vector<std::pair<git_service::StashEntry, std::string>>> stashes_with_ids(
    const git_service::GitRepoService& service) {
  auto command = git::new_git_command(service.provider(), service.root());
  command.add_args({"stash", "list", "--format=%H%x00%gd%x00%gs%x00%s%x00%at%x00%P"});
  command.lock_mode = git::GitLockMode::Unserialized;
  // Bytes: git keeps a stash message as it was given, and one that is not
  // UTF-8 is shown replaced rather than failing the whole list.
  auto out = git::run_git_command_bytes(std::move(command), tw2::vcs::CancellationToken{});
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  const std::string text = git::utf8_lossy(out->stdout_bytes);
  std::vector<std::pair<git_service::StashEntry, std::string>> stashes;
  for (std::string_view line : git::split(text, '\n')) {
    const auto nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    auto entries = git::parse_stash_list(line.substr(nul + 1));
    if (entries.size() == 1) stashes.emplace_back(std::move(entries.front()), std::string(git::trim(line.substr(0, nul))));
  }
  return stashes;
}

// The position to hand git: the stash with `id` where it now is, or the
// given index when no id was sent.
template <class Index>
std::expected<Index, CommandError> stash_position(const git_service::GitRepoService& service, Index index,
                                                  const std::optional<std::string>& id) {
  if (!id) return index;
  if (id->empty() || !std::all_of(id->begin(), id->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::unexpected(CommandError(std::string(kStashGoneText)));
  auto found = git::find_stash_index(service.provider(), service.root(), *id);
  if (!found) return std::unexpected(CommandError(std::move(found.error())));
  if (!*found) return std::unexpected(CommandError(std::string(kStashGoneText)));
  return **found;
}

git_service::ActionContext stash_action_of(const OperationContext& context) {
  git_service::ActionContext action;
  action.cancel = context.token;
  action.progress = projects::flow_progress_relay(operations::flow_context_of(context)).sender;
  if (context.label) action.origin = *context.label;
  return action;
}

// --- save --------------------------------------------------------------------

struct StashPaths {
  std::optional<std::vector<std::string>> paths;  // none: the whole working copy
  std::optional<git_service::StashNothingReason> nothing;
};

StashPaths select_stash_paths(const std::optional<operations::CommitSelection>& selection,
                              const git_service::ChangesState& changes) {
  const auto& nodes = changes.tree.nodes;
  StashPaths out;
  if (!selection) {
    const bool file = std::any_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.kind == git::TreeNodeKind::File; });
    const bool submodule =
        std::any_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.kind == git::TreeNodeKind::Submodule; });
    if (!file && submodule) out.nothing = git_service::StashNothingReason::OnlySubmodules;
    return out;
  }
  auto chosen = stash_paths_for_selection(projects::resolve_selection_filter(changes, *selection), changes);
  if (chosen) {
    out.paths = std::move(*chosen);
    return out;
  }
  // This command's reply tells a selection in a clean repository as one that
  // covers nothing.
  out.nothing = chosen.error() == git_service::StashNothingReason::OnlySubmodules
                    ? git_service::StashNothingReason::OnlySubmodules
                    : git_service::StashNothingReason::EmptySelection;
  return out;
}

ordered_json nothing_reply(git_service::StashNothingReason reason, bool untracked_left) {
  ordered_json r;
  r["type"] = "nothing";
  r["reason"] = std::string(git_service::stash_nothing_reason_name(reason));
  r["untrackedLeft"] = untracked_left;
  return r;
}

CommandResult stash_save(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(message, dispatch::read_opt_string(a, "message"));
  TW2_VCS_ARG(include_untracked, dispatch::read_opt_bool(a, "includeUntracked"));
  TW2_VCS_ARG(highlight, dispatch::read_opt_highlight_selection(a, "selection"));
  std::optional<operations::CommitSelection> selection;
  if (*highlight) selection = selection_of(**highlight);
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("stash_save", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    if (selection) {
      auto scoped = operations::scope_selection_to_repo(*selection, handle->repo_id);
      if (!scoped) return reply_error(scoped.error());
      selection = std::move(*scoped);
    }
    // The decision needs the working copy as it is now, not as last loaded.
    // No operation exists yet, so a failed load is answered with its text.
    if (auto rescanned = projects::rescan_changes_state(**git, projects::FlowContext{}); !rescanned)
      return reply_display_error(rescanned.error());
    auto changes = projects::get_or_load_changes_state(**git);
    if (!changes) return reply_display_error(changes.error());
    auto chosen = select_stash_paths(selection, *changes);
    if (chosen.nothing) return nothing_reply(*chosen.nothing, false);
    auto record = scoped_record(*handle, "stash_save", "download", "Stash Changes", window);
    // The stash itself is made by git runs that no cancel reaches.
    record.cancelable = false;
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      auto saved = git_service::stash_save_action(**git, selection ? chosen.paths : std::nullopt, *message,
                                                  include_untracked->value_or(false), stash_action_of(context));
      if (!saved) return std::unexpected(CommandError(std::move(saved.error())));
      ordered_json r;
      if (auto* s = std::get_if<git_service::stash_save::Saved>(&*saved)) {
        r["type"] = "saved";
        r["index"] = s->index;
        r["message"] = s->message;
      } else {
        const auto& n = std::get<git_service::stash_save::Nothing>(*saved);
        r = nothing_reply(n.reason, n.untracked_left);
      }
      return r;
    });
    if (!result) return reply_error(result.error());
    env.projects->reconcile_submodules_after_write(*handle);
    return *result;
  });
}

// --- apply, pop, drop --------------------------------------------------------

CommandResult stash_apply_or_pop(const VcsCommandEnv& env, const CommandArgs& a, bool pop) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(index, read_small_index(a));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(stash_id, dispatch::read_opt_string(a, "stashId"));
  const auto window = calling_window(a);
  const std::string name = pop ? "stash_pop" : "stash_apply";
  return with_vcs_command_log(name, [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    auto record = scoped_record(*handle, name, "download", pop ? "Pop Stash" : "Apply Stash", window);
    record.cancelable = false;  // git applies the stash to its end
    auto result = run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      // Refused before git looks for the stash, as the action refuses itself.
      if (git_service::state_not_ready(**git))
        return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{})));
      auto position = stash_position(**git, *index, *stash_id);
      if (!position) return std::unexpected(position.error());
      auto applied = pop ? git_service::stash_pop_action(**git, *position) : git_service::stash_apply_action(**git, *position);
      if (!applied) return std::unexpected(CommandError(std::move(applied.error())));
      std::optional<ordered_json> conflict;
      if (auto* c = std::get_if<git::stash_outcomes::Conflicts>(&*applied))
        conflict = commands::stash_conflict_json(
            commands::StashConflictInfo{c->branch, prefix_repo_paths(c->paths, handle->repo_id)});
      return dispatch::stash_apply_result_json(conflict);
    });
    if (!result) return reply_error(result.error());
    env.projects->reconcile_submodules_after_write(*handle);
    return *result;
  });
}

CommandResult stash_drop(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  // Dropped at a position git reads as a date, another stash would be lost.
  TW2_VCS_ARG(index, read_small_index(a));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(stash_id, dispatch::read_opt_string(a, "stashId"));
  const auto window = calling_window(a);
  return with_vcs_command_log("stash_drop", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    auto record = scoped_record(*handle, "stash_drop", "trash", "Drop Stash", window);
    // Nothing stops the drop once it runs; a cancel button would promise a
    // cancel that never happens.
    record.cancelable = false;
    auto result = run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      if (git_service::state_not_ready(**git))
        return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{})));
      auto position = stash_position(**git, *index, *stash_id);
      if (!position) return std::unexpected(position.error());
      {
        auto guard = git_service::acquire_action_guard(**git);
        auto dropped = git::drop_stash((*git)->provider(), (*git)->root(), *position);
        if (!dropped) return std::unexpected(CommandError(std::move(dropped.error())));
      }
      auto reloaded = git_service::reload_state_after_head_change(**git, {SliceKind::History, SliceKind::Changes, SliceKind::Tree});
      if (!reloaded) return std::unexpected(CommandError(std::move(reloaded.error())));
      return json(nullptr);
    });
    if (!result) return reply_error(result.error());
    return json(nullptr);
  });
}

// --- list and files ----------------------------------------------------------

CommandResult stash_list(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  auto git = require_git(*handle);
  if (!git) return reply_error(git.error());
  auto stashes = stashes_with_ids(**git);
  if (!stashes) return reply_display_error(stashes.error());
  ordered_json out = ordered_json::array();
  for (const auto& [entry, id] : *stashes) {
    auto j = stash_entry_json(entry);
    j["stashId"] = id;
    out.push_back(std::move(j));
  }
  return out;
}

CommandResult get_stash_files(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(index, read_small_index(a));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(stash_id, dispatch::read_opt_string(a, "stashId"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  auto git = require_git(*handle);
  if (!git) return reply_error(git.error());
  auto position = stash_position(**git, *index, *stash_id);
  if (!position) return reply_plain_error(position.error());
  auto files = git::show_stash_files((*git)->provider(), (*git)->root(), *position);
  if (!files) return reply_display_error(files.error());
  ordered_json out = ordered_json::array();
  const auto& prefix = handle->repo_id;
  for (auto change : files->changes) {
    std::optional<std::string> key;
    const auto& id = change.status == git::CommitFileChange::Status::Deleted ? change.old_id : change.new_id;
    if (!change.is_submodule && id) key = "blob:" + *id;
    const auto additions = change.additions, deletions = change.deletions;
    auto entry = git::to_changed_file_entry(std::move(change), key, std::nullopt, std::nullopt, additions, deletions);
    entry.path = join_with_slash(prefix, dispatch::lossy_text(entry.path));
    if (entry.old_path) entry.old_path = join_with_slash(prefix, dispatch::lossy_text(*entry.old_path));
    out.push_back(changed_file_entry_json(entry));
  }
  for (const auto& path : files->untracked) {
    git::ChangedFileEntry entry;
    entry.path = join_with_slash(prefix, dispatch::lossy_text(path));
    entry.status = "added";
    entry.is_binary = git::is_binary_extension(path) ||
                      git::ascii_lower(std::filesystem::path(path).extension().native()) == ".spine";
    out.push_back(changed_file_entry_json(entry));
  }
  return out;
}

// --- checkout files ----------------------------------------------------------

// Whether `path` or a file below it is among the changed paths (sorted).
bool touches_changed_path(const std::set<std::string>& changed, const std::string& path) {
  if (changed.contains(path)) return true;
  const std::string folder = path + "/";
  auto below = changed.lower_bound(folder);
  return below != changed.end() && below->starts_with(folder);
}

// git reads "a//b" as "a/b" and "a/" as "a": the path in the form the
// changed paths are compared in.
std::string without_empty_parts(std::string_view path) {
  std::string out;
  for (std::string_view part : git::split(path, '/')) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

CommandResult checkout_stash_files(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(index, read_small_index(a));
  TW2_VCS_ARG(paths, dispatch::read_string_list(a, "paths"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(stash_id, dispatch::read_opt_string(a, "stashId"));
  const auto window = calling_window(a);
  return with_vcs_command_log("checkout_stash_files", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    // Without a path git would check out the whole stash commit and detach HEAD.
    if (paths->empty()) return reply_error("Choose the files to take out of the stash.");
    std::vector<std::filesystem::path> inner;
    for (const auto& p : *paths) {
      auto r = relative_to_repo(handle->repo_id, p);
      if (!r) return reply_error(r.error());
      if (auto valid = projects::validate_project_relative_path(*r); !valid || r->empty())
        return reply_error(r->empty() ? p + " is not inside the repository" : valid.error().display());
      inner.emplace_back(without_empty_parts(*r));
    }
    // The stash's version replaces the file, or every file below a folder:
    // local changes to them would be lost.
    if (auto rescanned = projects::rescan_changes_state(**git, projects::FlowContext{}); !rescanned)
      return reply_ipc_error(CommandError(std::move(rescanned.error())));
    auto changes = projects::get_or_load_changes_state(**git);
    if (!changes) return reply_ipc_error(CommandError(std::move(changes.error())));
    const auto changed = git_service::changes_listed_paths(*changes);
    for (std::size_t i = 0; i < inner.size(); ++i)
      if (touches_changed_path(changed, inner[i].generic_string()))
        return reply_error((*paths)[i] + " has local changes. Commit or revert them before taking the file out of the stash.");
    auto record = scoped_record(*handle, "checkout_stash_files", "download", "Checkout Stash Files", window);
    record.cancelable = false;  // one git checkout that runs to its end
    auto result = run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      if (git_service::state_not_ready(**git))
        return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{})));
      auto position = stash_position(**git, *index, *stash_id);
      if (!position) return std::unexpected(position.error());
      {
        auto guard = git_service::acquire_action_guard(**git);
        auto done = git::checkout_stash_paths((*git)->provider(), (*git)->root(), *position, inner);
        if (!done) return std::unexpected(CommandError(std::move(done.error())));
      }
      auto reloaded = git_service::reload_state_after_head_change(**git, {SliceKind::History, SliceKind::Changes, SliceKind::Tree});
      if (!reloaded) return std::unexpected(CommandError(std::move(reloaded.error())));
      return json(nullptr);
    });
    if (!result) return reply_error(result.error());
    env.projects->reconcile_submodules_after_write(*handle);
    return json(nullptr);
  });
}

}  // namespace

void install_stash_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "stash_save", env, stash_save);
  install(d, "stash_apply", env, [](const VcsCommandEnv& e, const CommandArgs& a) { return stash_apply_or_pop(e, a, false); });
  install(d, "stash_pop", env, [](const VcsCommandEnv& e, const CommandArgs& a) { return stash_apply_or_pop(e, a, true); });
  install(d, "stash_drop", env, stash_drop);
  install(d, "stash_list", env, stash_list);
  install(d, "get_stash_files", env, get_stash_files);
  install(d, "checkout_stash_files", env, checkout_stash_files);
}

}  // namespace tw2::commands::vcs
