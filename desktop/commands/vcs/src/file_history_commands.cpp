// The file history view: one page of a file's versions (a newer request for
// another file cancels the one in flight), and a version written back into
// the working copy.

#include "commands_internal.hpp"
#include "tw2/commands/desktop_helpers.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/git/file_history.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/git_service/file_history_request.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/vcs/file_history_json.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;

namespace {

// Not empty, no leading "/" or "." component, no ".." component, and
// nothing of a repository's own ".git" (in any case: the Mac's file system
// ignores it). A name that merely starts with a dot (".gitignore",
// ".github/...") is a file of the project like any other.
std::expected<void, tw2::vcs::VcsError> check_project_relative_path(const std::string& path) {
  auto refused = [&] { return std::unexpected(tw2::vcs::VcsError::internal("'" + path + "' is not a path inside the project")); };
  if (path.empty() || path.front() == '/') return refused();
  std::size_t start = 0;
  bool first = true;
  // The bound includes path.size() so that the text after the last slash is checked too. For
  // "src/a" the parts are "src" (0 to 3) and "a" (4 to 5); start then becomes 6 and the loop ends.
  // Each round moves start past the slash it found, so the loop always finishes.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    auto part = std::string_view(path).substr(start, end - start);
    // A "." is refused only as the first component, while ".." and ".git" are refused at every
    // depth. The comparison is on whole components, lowered first: "sub/.GIT/config" is refused,
    // "a..b" is not.
    if (part == ".." || (first && part == ".") || git::ascii_lower(part) == ".git") return refused();
    first = false;
    start = end + 1;
  }
  return {};
}

// The slot's token for `path`; a request for another path cancels the old one.
tw2::vcs::CancellationToken take_slot(FileHistoryFlights::Slot& slot, const std::string& path) {
  // A slot that is not in use is passed on as an empty key, so a token left in it from an earlier
  // request is never handed out again. The caller must hold the mutex of the flights, because the
  // slot is read and then replaced.
  KeyedCancelSlot keyed;
  if (slot.used) keyed.emplace(slot.path, slot.token);
  auto token = keyed_cancel_token(keyed, path);
  slot = {keyed->first, keyed->second, true};
  return token;
}

// Checks the path, finds the repository that holds it, takes a cancellation token, then loads one
// page with that token. The entries are finally rewritten from repository paths to project paths.
CommandResult get_file_history(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  TW2_VCS_ARG(offset, dispatch::read_opt_u32(a, "offset"));
  TW2_VCS_ARG(limit, dispatch::read_opt_u32(a, "limit"));
  TW2_VCS_ARG(prefetch, dispatch::read_opt_bool(a, "prefetch"));
  TW2_VCS_ARG(around, dispatch::read_opt_string(a, "around"));
  if (auto ok = check_project_relative_path(*path); !ok) return reply_ipc_error(CommandError(ok.error()));
  auto held = resolve_repo_for_path(env, *project_id, *path);
  if (!held) return reply_ipc_error(held.error());
  tw2::vcs::CancellationToken token;
  {
    // The lock covers only the exchange of tokens. Loading under it would keep a newer request
    // waiting here, unable to cancel the older one.
    auto& flights = *env.file_history_flights;
    std::lock_guard lock(flights.mutex);
    // Each project has two slots, so a prefetch never cancels the page the user is waiting for.
    // The binding is by reference: changes to the slots must last beyond this call.
    auto& [foreground, ahead] = flights.slots[*project_id];
    if (prefetch->value_or(false)) {
      token = take_slot(ahead, *path);
    } else {
      // The other direction does cancel: a foreground request ends a prefetch of a different file.
      // A prefetch of the same file keeps running. Marking the slot unused keeps its cancelled
      // token from being taken up by the next prefetch.
      if (ahead.used && ahead.path != *path) {
        ahead.token.cancel();
        ahead.used = false;
      }
      token = take_slot(foreground, *path);
    }
  }
  tw2::vcs::FileHistoryAnchor window;
  // A commit id in "around" wins over "offset", which is then ignored. With neither given, the
  // page starts at offset 0.
  if (*around) window = tw2::vcs::file_history_anchors::CommitId{**around};
  else window = tw2::vcs::file_history_anchors::Offset{offset->value_or(0)};
  // Only a starting value, since std::expected needs one; both branches below replace it before it
  // is read.
  std::expected<tw2::vcs::FileHistoryPage, tw2::vcs::VcsError> page = std::unexpected(tw2::vcs::VcsError::internal(""));
  if (held->first.is_vossel()) {
    page = env.vossel->file_history(held->first, held->second, window, limit->value_or(50), token);
  } else {
    auto& service = *held->first.git;
    auto request = git_service::file_history_request(service, held->second, window, limit->value_or(50));
    page = git::load_file_history(service.provider(), request, service.file_history_cache, service.file_history_mutex, token);
  }
  if (!page) return reply_ipc_error(CommandError(std::move(page.error())));
  const auto& prefix = held->first.repo_id;
  // The loaded paths are relative to the repository, but the caller works with project paths. With
  // the prefix "libs/core", "src/a.cpp" becomes "libs/core/src/a.cpp". The old path of a renamed
  // file needs the same change.
  if (!prefix.empty())
    for (auto& e : page->entries) {
      e.path = join_with_slash(prefix, e.path);
      if (e.old_path) e.old_path = join_with_slash(prefix, *e.old_path);
    }
  const auto ext = std::filesystem::path(*path).extension().string();
  // The size test drops both a missing extension and a lone dot, as in "name."; ".gitignore" has
  // no extension either by the rules of std::filesystem. For "Icon.png" the callback gets "png".
  // It may be unset, so it is tested before the call.
  page->thumbnails_supported = ext.size() > 1 && dispatch::is_valid_utf8(ext) && env.makes_thumbnails &&
                               env.makes_thumbnails(std::string_view(ext).substr(1));
  return tw2::vcs::to_json(*page);
}

CommandResult restore_file_version(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(commit, dispatch::read_string(a, "commitId"));
  TW2_VCS_ARG(source, dispatch::read_string(a, "sourcePath"));
  TW2_VCS_ARG(target, dispatch::read_string(a, "targetPath"));
  TW2_VCS_ARG(mode, dispatch::read_restore_mode(a, "mode"));
  const auto window = calling_window(a);
  return with_vcs_command_log("restore_file_version", [&]() -> CommandResult {
    for (const auto* p : {&*source, &*target})
      if (auto ok = check_project_relative_path(*p); !ok) return reply_ipc_error(CommandError(ok.error()));
    // Git would take an argument with a leading dash for an option instead of a revision.
    if (!commit->empty() && commit->front() == '-') return reply_error("invalid commit: " + *commit);
    // The target decides which repository is used, and the source is then made relative to that
    // same one. If that fails, the command ends before any operation is started.
    auto held = resolve_repo_for_path(env, *project_id, *target);
    if (!held) return reply_ipc_error(held.error());
    auto inner_source = relative_to_repo(held->first.repo_id, *source);
    if (!inner_source) return reply_error(inner_source.error());
    auto record = scoped_record(held->first, "restore_file_version", "restore", "Restore Version", window);
    // The record is moved into run_operation in either branch, so it has to be complete before
    // that.
    record.cancelable = !held->first.is_vossel();
    const bool keep = *mode == dispatch::RestoreMode::KeepOriginal;
    if (held->first.is_vossel()) {
      auto restored = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
        auto counts = env.vossel->restore_version(held->first, *commit, *inner_source, held->second, keep, context);
        if (!counts) return std::unexpected(CommandError(std::move(counts.error())));
        return dispatch::to_ordered_json(dispatch::RestoreCounts{counts->first, counts->second});
      });
      if (!restored) return reply_error(restored.error());
      return *restored;
    }
    auto& service = *held->first.git;
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      git_service::ActionContext action;
      action.cancel = context.token;
      action.progress = projects::flow_progress_relay(operations::flow_context_of(context)).sender;
      if (context.label) action.origin = *context.label;
      auto restored = git_service::restore_file_version_action(
          service, action, *commit, *inner_source, held->second,
          keep ? git_service::RestoreMode::KeepOriginal : git_service::RestoreMode::Overwrite);
      if (!restored) return std::unexpected(CommandError(std::move(restored.error())));
      return dispatch::to_ordered_json(dispatch::RestoreCounts{restored->restored, restored->skipped});
    });
    if (!result) return reply_error(result.error());
    // Reached only after a successful restore through git; the Vossel branch has already returned
    // above.
    env.projects->reconcile_submodules_after_write(held->first);
    return *result;
  });
}

}  // namespace

// The handlers are local to this source, so a command can be reached only through its registration
// here.
void install_file_history_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "get_file_history", env, get_file_history);
  install(d, "restore_file_version", env, restore_file_version);
}

}  // namespace tw2::commands::vcs
