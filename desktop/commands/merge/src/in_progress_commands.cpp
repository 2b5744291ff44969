/*
 * Aborts or continues an interrupted operation and then brings the merge store in line with the
 * result. Each command parses its target, resolves the repository, refuses if the registry reports
 * a running operation, and then branches: Vossel work goes through run_operation, Git work calls
 * git_service directly. The store is touched only after the back end has succeeded, so a failure
 * there leaves the recorded conflicts as they were. On the Git side a warning about a stale view
 * is returned as an error, but only after store and submodules have been handled.
 */
#include "tw2/commands/merge/in_progress_commands.hpp"

#include <mutex>
#include <set>

#include "merge_internal.hpp"
#include "tw2/commands/merge/working_copy_status.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/interrupted_ops.hpp"
#include "tw2/git_service/actions/abort_in_progress.hpp"
#include "tw2/git_service/actions/continue_in_progress.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/merge_store/merge_store.hpp"

namespace tw2::commands::merge {
namespace {

namespace store = tw2::merge_store;
namespace fs = std::filesystem;
namespace outcomes = git_service::continue_outcomes;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using operations::RepoHandle;

void warn(std::string message) { logging::log(logging::Level::Warn, "tw2_desktop::commands::merge_store", message); }

std::optional<std::string> calling_window(const CommandArgs& a) {
  if (a.window.empty()) return std::nullopt;
  return a.window;
}

// The repository a call is aimed at; repo is absent, never empty, when the caller named none.
struct Target {
  std::string project_id;
  std::optional<std::string> repo;
};

// Reads in a fixed order and stops at the first error. The probePaths value is dropped after the
// check, so a malformed list still fails the call.
std::expected<Target, json> read_args(const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto probe = dispatch::read_opt_string_list(a, "probePaths");  // the Vossel back end's; read for its errors
  if (!probe) return std::unexpected(probe.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  Target t{*id, *repo};
  if (t.repo && t.repo->empty()) t.repo.reset();
  return t;
}


// A store that cannot be located or cleared does not fail the caller, since the abort or continue
// it follows has already taken effect.
void clear_merge_store_logged(const vcs::VcsCommandEnv& env, const RepoHandle& repo) {
  auto path = locate_store_or_warn(env, repo);
  if (!path) return;
  auto mutex = store::merge_store_mutex(*path);
  std::lock_guard lock(*mutex);
  if (auto cleared = store::clear_merge_store(*path); !cleared)
    warn("merge store not written: " + cleared.error().display());
}

// Done empties the store, NewConflicts replaces its conflict set, and StillConflicted changes
// nothing, because the same conflicts are still open and their recorded resolutions still count.
void update_merge_store_after_continue(const vcs::VcsCommandEnv& env, const RepoHandle& repo,
                                       const git_service::ContinueOutcome& outcome) {
  if (std::holds_alternative<outcomes::Done>(outcome)) return clear_merge_store_logged(env, repo);
  const auto* fresh = std::get_if<outcomes::NewConflicts>(&outcome);
  if (!fresh) return;
  auto path = locate_store_or_warn(env, repo);
  if (!path) return;
  auto mutex = store::merge_store_mutex(*path);
  std::lock_guard lock(*mutex);
  // The mutex covers this process; the file lock is taken on top and held from the read to the
  // write, so the set is not rewritten from an outdated copy. Without the lock nothing is written.
  auto file_lock = store::lock_store_file(*path);
  if (!file_lock) return warn("merge store not written: " + file_lock.error().display());
  auto stored = store::read_store_file(*path);
  if (!stored) return;
  // Only the conflict set is replaced; whatever else was read from the file is written back. If
  // the store held a and b and the continue stopped on b and c, it ends with b and c, both as
  // fresh entries, so an earlier resolution of b is gone. A path listed twice gives one entry.
  stored->conflict_set.clear();
  for (const auto& p : fresh->conflict_paths) stored->conflict_set.try_emplace(p);
  if (auto written = store::write_store_file(*path, stored); !written)
    warn("merge store not written: " + written.error().display());
}

ordered_json outcome_json(const git_service::ContinueOutcome& outcome, const std::string& repo_id) {
  return std::visit(
      [&](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        // Done has no conflict_paths member, so this must be decided at compile time; the other
        // branch would not compile for it.
        if constexpr (std::is_same_v<T, outcomes::Done>) {
          return {{"type", "Done"}};
        } else {
          // git gives the names in bytes; one that is not UTF-8 must not make
          // the whole reply unwritable.
          std::vector<std::string> paths;
          for (const auto& p : v.conflict_paths) paths.push_back(dispatch::lossy_text(p));
          // Paths come back relative to the repository and are replied project-relative: "a.txt"
          // in "libs/mid" becomes "libs/mid/a.txt", and for the root it stays "a.txt".
          prefix_all_paths(repo_id, paths);
          return {{"type", std::is_same_v<T, outcomes::NewConflicts> ? "NewConflicts" : "StillConflicted"},
                  {"conflict_paths", paths}};
        }
      },
      outcome);
}

// The error shape of abort_in_progress; type lets the caller tell a blocked abort from other
// failures without reading the message.
json abort_error(std::string_view type, std::string message) {
  return json{{"type", type}, {"message", std::move(message)}};
}

// Only a summary marked as blocked becomes "abortBlocked"; everything else, a refusal for a
// running operation included if it is not so marked, becomes "other".
json abort_error_of(tw2::vcs::VcsError e) {
  git::AbortFailureSummary summary = git::abort_failure_summary(std::move(e));
  return abort_error(summary.blocked ? "abortBlocked" : "other", std::move(summary.message));
}

// Succeeds when there is no registry to ask. The error is returned unconverted because abort and
// continue put it into different reply shapes.
std::expected<void, tw2::vcs::VcsError> no_running_operation(const vcs::VcsCommandEnv& env,
                                                              const std::string& project_id) {
  if (!env.operations || !env.operations->registry) return {};
  return env.operations->registry->check_conflict(project_id, std::nullopt);
}

// Errors past the argument check are objects of type and message; argument errors keep the
// reader's own form.
CommandResult abort_command(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto t = read_args(a);
  if (!t) return std::unexpected(t.error());
  return vcs::with_vcs_command_log("abort_in_progress", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, t->project_id, t->repo);
    if (!repo) return std::unexpected(abort_error("other", command_error_text(repo.error())));
    if (auto free = no_running_operation(env, t->project_id); !free)
      return std::unexpected(abort_error_of(std::move(free.error())));
    if (repo->is_vossel()) {
      // A refusal for changes outside the merge still finishes the operation.
      std::optional<tw2::vcs::VcsError> blocked;
      auto record = vcs::scoped_record(*repo, "abort_in_progress", "mergeBranch", "Cancel Merge", calling_window(a));
      record.cancelable = false;  // the engine's abort runs to its end
      auto ran = vcs::run_operation(env, std::move(record),
                                    [&](commands::OperationContext& context) -> std::expected<ordered_json, CommandError> {
                                      auto aborted = env.vossel->abort_merge(*repo, context);
                                      if (aborted) return json(nullptr);
                                      if (!aborted.error().is<tw2::vcs::vcs_errors::AbortBlocked>())
                                        return std::unexpected(CommandError(std::move(aborted.error())));
                                      // The refusal is carried out of the body through this local
                                      // and the body reports success, so the runner does not
                                      // record a failed operation.
                                      blocked = std::move(aborted.error());
                                      return json(nullptr);
                                    });
      if (!ran) return std::unexpected(abort_error("other", ran.error()));
      // Must come before the store is cleared: after a blocked abort the merge is still in
      // progress and its recorded resolutions are still needed.
      if (blocked) return std::unexpected(abort_error_of(std::move(*blocked)));
      clear_merge_store_logged(env, *repo);
      return nullptr;
    }
    // The result has two layers: an error means the abort failed, while a value may still hold a
    // warning text, which is looked at only after the store is cleared and submodules are
    // reconciled.
    auto aborted = git_service::abort_in_progress(*repo->git);
    if (!aborted) return std::unexpected(abort_error_of(std::move(aborted.error())));
    clear_merge_store_logged(env, *repo);
    env.projects->reconcile_submodules_after_write(*repo);
    // The abort stands, but a stale view is no plain success.
    if (*aborted) return std::unexpected(abort_error("other", std::move(**aborted)));
    return nullptr;
  });
}

// Errors are plain JSON strings here, not the objects that abort_in_progress uses.
CommandResult continue_command(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto t = read_args(a);
  if (!t) return std::unexpected(t.error());
  return vcs::with_vcs_command_log("continue_in_progress", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, t->project_id, t->repo);
    if (!repo) return vcs::reply_plain_error(repo.error());
    if (auto free = no_running_operation(env, t->project_id); !free)
      return std::unexpected(json(operations::command_error_to_ipc_error(CommandError(free.error()))));
    if (repo->is_vossel()) {
      std::vector<std::string> left;
      auto record = vcs::scoped_record(*repo, "continue_in_progress", "mergeBranch", "Finish Merge", calling_window(a));
      record.cancelable = false;  // the merge commit runs to its end
      auto ran = vcs::run_operation(env, std::move(record),
                                    [&](commands::OperationContext& context) -> std::expected<ordered_json, CommandError> {
                                      auto still = env.vossel->continue_merge(*repo, context);
                                      if (!still) return std::unexpected(CommandError(std::move(still.error())));
                                      // Paths still in conflict are an ordinary result of the
                                      // engine, not a failure, so the operation ends normally and
                                      // the list is turned into an outcome below.
                                      left = std::move(*still);
                                      return json(nullptr);
                                    });
      if (!ran) return std::unexpected(json(ran.error()));
      // An empty list means the merge was finished. NewConflicts is never produced on this side,
      // so the store is either cleared or left as it is.
      const git_service::ContinueOutcome outcome =
          left.empty() ? git_service::ContinueOutcome(git_service::continue_outcomes::Done{})
                       : git_service::ContinueOutcome(git_service::continue_outcomes::StillConflicted{left});
      update_merge_store_after_continue(env, *repo, outcome);
      return outcome_json(outcome, repo->repo_id);
    }
    auto continued = git_service::continue_in_progress(*repo->git);
    if (!continued) return std::unexpected(json(continued.error().display()));
    // Comes before the warning check, because the git step has already happened and the store must
    // match it even when the reply is an error.
    update_merge_store_after_continue(env, *repo, continued->value);
    env.projects->reconcile_submodules_after_write(*repo);
    // The git step stands, but submodules left behind or a stale view are
    // no plain success.
    if (continued->warning) return std::unexpected(json(*continued->warning));
    return outcome_json(continued->value, repo->repo_id);
  });
}

}  // namespace

// The handlers share ownership of the environment, so it stays valid for as long as they are
// registered.
void install_in_progress_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("abort_in_progress", [env](const CommandArgs& a) { return abort_command(*env, a); });
  d.set_body("continue_in_progress", [env](const CommandArgs& a) { return continue_command(*env, a); });
}

}  // namespace tw2::commands::merge
