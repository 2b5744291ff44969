// The commands that talk to a remote: push, sync (commit, pull, push),
// fetch, pull by merge or rebase, and the push of one submodule.

#include <algorithm>

#include "commands_internal.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/vcs/commit_paths.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unpushed_submodules.hpp"
#include "tw2/git_service/actions/commit_sync.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/merge_or_rebase_operation.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using git_service::SliceKind;

namespace {

// Carries the running operation's cancel token and progress into the git service, so that a cancel
// or a progress step reaches the action. The origin stays unset when the operation has no label.
git_service::ActionContext action_of(const OperationContext& context) {
  git_service::ActionContext action;
  action.cancel = context.token;
  action.progress = projects::flow_progress_relay(operations::flow_context_of(context)).sender;
  if (context.label) action.origin = *context.label;
  return action;
}

// The elapsed time is reported as the label of a bucket, not as exact milliseconds.
vcs_analytics::VcsAnalyticsEvent duration_event(std::string name, std::chrono::steady_clock::time_point started) {
  vcs_analytics::VcsAnalyticsEvent e{std::move(name)};
  e.properties["duration_bucket"] = std::string(vcs_analytics::duration_bucket_label(elapsed_ms(started)));
  return e;
}

// --- push --------------------------------------------------------------------

bool plain_branch_name(std::string_view name) {
  // "main" and "feature/x" pass; "", "-f", "+main", ":main" and "a:b" do not. Only these forms are
  // sifted out here, so a name that passes may still be one that git rejects.
  return !name.empty() && name.front() != '-' && name.front() != '+' && name.find(':') == std::string_view::npos;
}

// Builds one body for the repository's kind, then runs it, reports the outcome and replies through
// the same lines for both kinds. The body captures locals by reference, so it has to finish before
// this function returns.
CommandResult push_command(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(set_upstream, dispatch::read_opt_bool(a, "setUpstream"));
  TW2_VCS_ARG(branch, dispatch::read_opt_string(a, "branch"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(keep_locks, dispatch::read_opt_bool(a, "keepLocks"));
  const auto window = calling_window(a);
  return with_vcs_command_log("push", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto record = scoped_record(*handle, "push", "upload", "Push", window);
    // Only a Git push is offered as cancelable; a Vossel push runs to its end once started.
    record.cancelable = !handle->is_vossel();
    const auto started = std::chrono::steady_clock::now();
    operations::OperationBody body;
    if (handle->is_vossel()) {
      body = [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
        auto vossel = require_vossel(env);
        if (!vossel) return std::unexpected(CommandError(vossel.error()));
        auto pushed = (*vossel)->push(*handle, context, *branch);
        if (!pushed) return std::unexpected(CommandError(std::move(pushed.error())));
        // The slices are published only after the push succeeded, and with an empty repository id,
        // where the Git branch below passes the id of the repository it pushed.
        for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::PullState, SliceKind::Branches})
          operations::publish_state_slice(*env.operations, handle->project_id, "", slice);
        return json(nullptr);
      };
    } else {
      // This check and the branch name check come before run_operation, so a refused request never
      // starts an operation and sends no analytics event.
      auto git = require_git(*handle);
      if (!git) return reply_error(git.error());
      // The name goes to git as the refspec: an option, a forced ("+") or a
      // deleting or renaming (":") refspec is no branch to push.
      if (branch->has_value() && !plain_branch_name(**branch))
        return reply_error("invalid branch name: " + **branch);
      // Locks are a Vossel matter here: a Git push keeps no file locks of its own.
      (void)operations::resolve_keep_locks(env.context->db.get(), *project_id, *keep_locks);
      const bool upstream = set_upstream->value_or(false);
      // `upstream` ends with this block and the body runs after it: a copy.
      body = [&, upstream](OperationContext& context) -> std::expected<ordered_json, CommandError> {
        git_service::PushOptions options;
        options.branch = *branch;
        options.set_upstream = upstream;
        // A rejected push the user continues is repaired by a pull, which
        // must merge or rebase as the user's pull setting says.
        handle->git->set_merge_strategy(user_pull_strategy(env));
        auto pushed = git_service::push_action(*handle->git, options, action_of(context));
        if (!pushed)
          return std::unexpected(
              CommandError(operations::prefix_unpushed_submodule_paths(handle->repo_id, std::move(pushed.error()))));
        // A plain push publishes nothing here. Setting an upstream changes what the branch tracks,
        // so the branch list and the pull state are published anew in that case.
        if (upstream)
          for (auto slice : {SliceKind::Branches, SliceKind::PullState})
            operations::publish_state_slice(*env.operations, handle->project_id, handle->repo_id, slice);
        return json(nullptr);
      };
    }
    auto result = run_operation(env, std::move(record), body);
    // The outcome is recorded before the reply is chosen, so failed pushes are counted as well as
    // successful ones. A default Outcome stands for success.
    vcs_analytics::Outcome outcome;
    if (!result) outcome = vcs_analytics::Failure{result.error()};
    // Only the property map of this event is wanted, hence the empty name; the event sent takes
    // its name from the Git or Vossel choice in the next call.
    auto properties = duration_event("", started).properties;
    record_event(env, vcs_analytics::vcs_outcome_event(handle->is_vossel(), outcome, "git_changes_pushed",
                                                       "vossel_changes_pushed", std::move(properties), "push"));
    if (!result) return reply_error(result.error());
    return json(nullptr);
  });
}

// --- sync --------------------------------------------------------------------

struct SyncContext {
  // Both references point at objects of the calling command, so a SyncContext must not outlive
  // that call. The lists hold paths and ids for this one repository; paths are prefixed again only
  // on their way into a reply.
  const VcsCommandEnv& env;
  const RepoHandle& handle;
  std::string message;
  std::vector<std::string> to_commit, ignore_accept, ignore_decline;
  // Having a value is the switch: it allows overlapping local changes to be committed, and the
  // text is that commit's message. An empty string therefore still turns the flow on.
  std::optional<std::string> commit_first;
  git::PullStrategy strategy = git::PullStrategy::RebaseIfPossible;
};

std::vector<std::string> prefixed(const SyncContext& s, const std::vector<std::string>& paths) {
  return prefix_repo_paths(paths, s.handle.repo_id);
}
// Blocked paths arrive as a set, so the list in the reply is sorted and free of duplicates.
std::vector<std::string> prefixed(const SyncContext& s, const std::set<std::string>& paths) {
  return prefixed(s, std::vector<std::string>(paths.begin(), paths.end()));
}

// Submodule paths in the report are counted from the repository and get its id in front, so that
// the window can read them from the project. "committedId" is left out, not null, when no commit
// is passed in.
ordered_json success_reply(const SyncContext& s, const git_service::RepositoryPullResult& pulled,
                           const std::optional<std::string>& committed) {
  ordered_json r;
  r["type"] = "success";
  r["submodules"] = commands::submodule_update_report_json(git::prefix_report_paths(pulled.report, s.handle.repo_id));
  if (committed) r["committedId"] = *committed;
  return r;
}

ordered_json typed(std::string type) {
  ordered_json r;
  r["type"] = std::move(type);
  return r;
}

// An error about unpushed submodules names paths inside the repository. They have to be prefixed
// before the error turns into a message or an envelope, or a nested repository's paths would be
// read as the project's own.
tw2::vcs::VcsError qualified(const SyncContext& s, tw2::vcs::VcsError error) {
  return operations::prefix_unpushed_submodule_paths(s.handle.repo_id, std::move(error));
}

// The commit exists although the sync failed, so this is a typed result with the commit's id and
// not a command error. The error goes out twice, as text to show and as the structured envelope.
ordered_json committed_sync_failed(const SyncContext& s, const std::string& commit, tw2::vcs::VcsError error) {
  auto e = qualified(s, std::move(error));
  auto r = typed("committedSyncFailed");
  r["commitId"] = commit;
  r["syncError"] = e.user_message();
  r["syncErrorEnvelope"] = operations::command_error_to_ipc_error(CommandError(e));
  return r;
}

// Pulls and pushes; overlapping local changes are committed with the
// commit-first message and the sync runs once more.
std::expected<ordered_json, CommandError> commit_first_flow(const SyncContext& s, OperationContext& context) {
  // One relay serves both passes, so the second pass reports its progress through the same channel
  // as the first.
  auto relay = projects::flow_progress_relay(operations::flow_context_of(context));
  auto first = git_service::pull_then_push(*s.handle.git, std::nullopt, s.strategy, relay);
  std::optional<std::string> committed;
  auto* blocked = std::get_if<git_service::BlockedByLocalChanges>(&first);
  // This flow has committed nothing yet at this point, so the failure can be a plain error. After
  // the commit below, a failure becomes "failedAfterCommit" and carries the commit's id.
  if (auto* failed = std::get_if<git_service::sync_outcomes::Failed>(&first))
    return std::unexpected(CommandError(qualified(s, failed->error)));
  // A copy, so that the second pass can overwrite the outcome while `blocked` still points into
  // `first`.
  git_service::SyncOutcome outcome = first;
  if (blocked) {
    std::vector<std::string> paths(blocked->paths.begin(), blocked->paths.end());
    // The flow is only entered with a commit-first message: sync_command returns early when both
    // the selection and the message are missing, and the other calls test for it. The empty
    // fallback just keeps the expression valid.
    auto commit = projects::commit_first_step(*s.handle.git, paths, s.commit_first.value_or(""),
                                              operations::flow_context_of(context));
    if (!commit) return std::unexpected(CommandError(std::move(commit.error())));
    committed = *commit;
    // There is exactly one retry. If "a.txt" blocked the first pass, it is now committed; if
    // "b.txt" blocks the second, the reply is "stillOverlapping" with "b.txt", and no further
    // commit is made.
    outcome = git_service::pull_then_push(*s.handle.git, std::nullopt, s.strategy, relay);
    if (auto* still = std::get_if<git_service::BlockedByLocalChanges>(&outcome)) {
      auto r = typed("stillOverlapping");
      r["paths"] = prefixed(s, still->paths);
      return r;
    }
    if (auto* failed = std::get_if<git_service::sync_outcomes::Failed>(&outcome)) {
      auto r = typed("failedAfterCommit");
      r["error"] = qualified(s, failed->error).user_message();
      r["committedId"] = *committed;
      return r;
    }
  }
  // Failed and blocked outcomes have returned by now, on either pass, so what is not Completed is
  // a pull that stopped with merge conflicts.
  if (auto* done = std::get_if<git_service::sync_outcomes::Completed>(&outcome))
    return success_reply(s, done->result, committed);
  auto r = typed("mergeConflicts");
  if (committed) r["committedId"] = *committed;
  return r;
}

// Commits the selection and syncs, then turns each outcome into a reply with a "type". Stops the
// user can act on, such as conflicts or overlapping changes, are successful results here; an error
// return makes the operation itself fail. When commit_first is set, the outcomes blocked by
// overlapping changes go on to commit_first_flow instead of replying "pullConflicts".
std::expected<ordered_json, CommandError> sync_step(const SyncContext& s, OperationContext& context) {
  // An empty selection gets here only with a commit-first message, so the step has nothing to
  // commit up front and starts with the pull.
  if (s.to_commit.empty()) return commit_first_flow(s, context);
  git_service::CommitRequest request;
  request.message = s.message;
  request.paths = s.to_commit;
  request.progress = projects::flow_progress_relay(operations::flow_context_of(context));
  request.accepted_ignore_ids = s.ignore_accept;
  request.declined_ignore_ids = s.ignore_decline;
  auto done = git_service::commit_and_sync(*s.handle.git, request, s.strategy, action_of(context));
  if (!done) return std::unexpected(CommandError(qualified(s, std::move(done.error()))));
  namespace cs = git_service::commit_sync;
  if (auto* synced = std::get_if<cs::Synced>(&*done)) {
    const std::string& id = synced->commit.commit_id;
    // No commit id is passed on, so "committedId" in a success reply marks a commit made by the
    // commit-first flow, not the commit of the selection.
    if (auto* c = std::get_if<git_service::sync_outcomes::Completed>(&synced->sync)) return success_reply(s, c->result, {});
    if (std::holds_alternative<git_service::sync_outcomes::StoppedWithConflicts>(synced->sync))
      return typed("mergeConflicts");
    if (auto* f = std::get_if<git_service::sync_outcomes::Failed>(&synced->sync))
      return committed_sync_failed(s, id, f->error);
    // The other three sync outcomes were handled above. std::get throws on anything else, so a new
    // alternative needs its own branch before this line.
    auto& blocked = std::get<git_service::BlockedByLocalChanges>(synced->sync);
    // The selection is already committed at this point; the flow pulls again and commits only the
    // changes that block that pull.
    if (s.commit_first) return commit_first_flow(s, context);
    auto r = typed("pullConflicts");
    r["conflictingPaths"] = prefixed(s, blocked.paths);
    r["commitId"] = id;
    return r;
  }
  if (auto* failed = std::get_if<cs::CommittedSyncFailed>(&*done))
    return committed_sync_failed(s, failed->commit.commit_id, failed->error);
  // With nothing to commit there can still be commits to pull or push, and the commit-first flow
  // does that without a selection.
  if (std::holds_alternative<cs::NothingToCommit>(*done)) {
    if (s.commit_first) return commit_first_flow(s, context);
    return typed("nothingToCommit");
  }
  // The last alternative: the pull stopped before the selection was committed, which is why the
  // reply below has no "commitId", unlike the other "pullConflicts" reply.
  auto& stopped = std::get<cs::PullFirstStopped>(*done).stop;
  if (s.commit_first) {
    // The overlap blocks the pull: commit the selection as it is, then let
    // the commit-first flow take the overlapping rest.
    auto plain = git_service::commit_changes_action(*s.handle.git, request);
    // Finding nothing to commit is fine here, since the flow can go on to the overlapping files.
    // Another commit error ends the sync before anything is pulled.
    if (!plain && !plain.error().is<tw2::vcs::vcs_errors::NothingToCommit>())
      return std::unexpected(CommandError(std::move(plain.error())));
    return commit_first_flow(s, context);
  }
  auto r = typed("pullConflicts");
  r["conflictingPaths"] = prefixed(s, stopped.paths);
  return r;
}

CommandResult sync_command(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(message, dispatch::read_string(a, "message"));
  TW2_VCS_ARG(selection, read_selection(a, "selection"));
  TW2_VCS_ARG(accept, dispatch::read_opt_string_list(a, "ignoreAccept"));
  TW2_VCS_ARG(decline, dispatch::read_opt_string_list(a, "ignoreDecline"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(take_versions, dispatch::read_opt_bool(a, "takeVersions"));
  TW2_VCS_ARG(keep_locks, dispatch::read_opt_bool(a, "keepLocks"));
  TW2_VCS_ARG(commit_first, dispatch::read_opt_string(a, "commitFirst"));
  const auto window = calling_window(a);
  return with_vcs_command_log("sync", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    // The selection arrives in project paths while the commit works inside one repository, so it
    // is scoped first and the paths in the reply are prefixed back.
    auto scoped = operations::scope_selection_to_repo(*selection, handle->repo_id);
    if (!scoped) return reply_error(scoped.error());
    std::vector<std::string> left_out, to_commit;
    auto paths = prepare_commit_paths(env, *handle, *scoped, take_versions->value_or(false));
    if (!paths) return reply_ipc_error(paths.error());
    // left_out is taken before the other list is moved away, and it goes into the reply whether
    // the sync runs or ends early with nothing to commit.
    left_out = prefix_repo_paths(paths->left_out, handle->repo_id);
    to_commit = std::move(paths->to_commit);
    // Tests whether a commit-first message was given, not whether it has text. Without one, an
    // empty selection replies here and no operation is started, so nothing is pulled or pushed
    // either.
    if (to_commit.empty() && !*commit_first) {
      ordered_json r = typed("nothingToCommit");
      r["leftOut"] = left_out;
      return r;
    }
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    SyncContext s{env, *handle, *message, std::move(to_commit), accept->value_or(std::vector<std::string>{}),
                  decline->value_or(std::vector<std::string>{}), *commit_first, user_pull_strategy(env)};
    (void)operations::resolve_keep_locks(env.context->db.get(), *project_id, *keep_locks);
    const auto started = std::chrono::steady_clock::now();
    auto record = scoped_record(*handle, "sync", "refresh", "Sync", window);
    record.cancelable = true;
    // The lambda uses the context by reference, and the repository handle, the message and the
    // lists all live in this scope until run_operation has returned.
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      return sync_step(s, context);
    });
    // Typed stops such as "mergeConflicts" count as results too, so submodules are also reconciled
    // after a sync that stopped halfway. A command error skips this.
    if (result) env.projects->reconcile_submodules_after_write(*handle);
    vcs_analytics::SyncResult analytics;
    if (!result) {
      analytics.error = result.error();
    } else {
      // Relies on sync_step putting "type" into each of its replies. The two kinds read below also
      // need their "error" and "syncError" members; leaving one out would make the conversion to a
      // string throw.
      analytics.kind = (*result)["type"].get<std::string>();
      if (analytics.kind == "failedAfterCommit") analytics.result_error = (*result)["error"].get<std::string>();
      if (analytics.kind == "committedSyncFailed") analytics.result_error = (*result)["syncError"].get<std::string>();
    }
    if (auto event = vcs_analytics::git_sync_event(analytics, elapsed_ms(started))) record_event(env, *event);
    if (!result) return reply_error(result.error());
    // The reply keeps the step's member order and always ends with "leftOut".
    ordered_json reply = std::move(*result);
    reply["leftOut"] = left_out;
    return reply;
  });
}

// --- fetch -------------------------------------------------------------------

CommandResult fetch_command(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("fetch", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    auto record = scoped_record(*handle, "fetch", "refresh", "Fetch", window);
    record.cancelable = true;  // the fetch stops its git child on a cancel
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      git_service::FetchOptions options;
      // Pruning drops remote-tracking branches whose branch is gone from the remote, which is one
      // reason the branch list is reloaded at the end.
      options.prune = true;
      options.tags = true;
      auto fetched = git_service::fetch_action(**git, options, action_of(context));
      if (!fetched) return std::unexpected(CommandError(std::move(fetched.error())));
      return json(nullptr);
    });
    if (!result) return reply_error(result.error());
    // Asked before the success is recorded, so the answer is about the state this fetch found.
    const bool had_text = operations::fetch_error_recorded(*env.fetch_status, handle->project_id, handle->repo_id);
    operations::record_fetch_success(*env.fetch_status, handle->project_id, handle->repo_id,
                                     std::chrono::steady_clock::now());
    // The pull state is published from here only if a fetch error was on record, so that windows
    // showing it are refreshed.
    if (had_text) operations::publish_state_slice(*env.operations, handle->project_id, handle->repo_id, SliceKind::PullState);
    // Resolved afresh after the operation. The fetch has already succeeded, so a failure to
    // resolve or to reload the branches is ignored and the command still replies success.
    if (auto again = resolve_project_repo(env, *project_id, *repo); again && again->git)
      (void)git_service::reload_state_after_head_change(*again->git, {SliceKind::Branches});
    return json(nullptr);
  });
}

// --- pull --------------------------------------------------------------------

CommandResult merge_or_rebase_command(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(commit_first, dispatch::read_opt_string(a, "commitFirst"));
  const auto window = calling_window(a);
  return with_vcs_command_log("merge_or_rebase", [&]() -> CommandResult {
    // Everything but the arguments is left to the shared operation, including the choice of
    // repository when none is named; its result is the reply as it stands.
    operations::MergeOrRebaseArgs args{*project_id, *repo, *commit_first, window};
    auto pulled = operations::merge_or_rebase_operation(*env.operations, args);
    if (!pulled) return reply_error(pulled.error());
    return *pulled;
  });
}

// --- push_submodule ----------------------------------------------------------

// The path in its plain form: relative, no ".." anywhere, not led by ".";
// empty and inner "." parts are dropped (a trailing slash is allowed), and a
// name that merely begins with a dot (".modules") is a plain name. Nothing
// when the path is refused or names no folder.
std::optional<std::string> plain_relative_path(std::string_view path) {
  // "/libs/a" is refused as absolute, "libs//a/./b/" becomes "libs/a/b", and "./libs" and
  // "libs/../a" give nothing.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string plain;
  std::size_t start = 0;
  // The bound includes path.size() so that the part after the last slash is visited too. For "a/"
  // that part is empty and is skipped, then start becomes 3 and the loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    // Only a leading "." is refused; one further in is dropped by the next test.
    if (part == "." && start == 0) return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!plain.empty()) plain += '/';
      plain += part;
    }
    start = end + 1;
  }
  if (plain.empty()) return std::nullopt;
  return plain;
}

// The submodule's checked-out branch; nothing when its HEAD is detached. A
// git run that fails for another reason (a broken ".git" link, git missing)
// is that run's classified error, not a detached HEAD.
git::GitExpected<std::optional<std::string>> submodule_current_branch(const git::GitRunnerHandles& handles,
                                                                      const std::filesystem::path& folder) {
  // Reading HEAD directly settles the two usual cases, a branch or a detached HEAD, without
  // starting git. Any other answer falls through to git, which can then report a proper error.
  const auto direct = git::read_head_branch_direct(folder);
  if (const auto* b = std::get_if<git::head_reads::Branch>(&direct)) return b->name;
  if (std::holds_alternative<git::head_reads::Detached>(direct)) return std::nullopt;
  // Exit code 1 of `symbolic-ref --quiet` is git's "HEAD is detached".
  auto command = git::git_command_accept_exit_code(git::new_git_command(handles, folder), {1});
  command.add_args({"symbolic-ref", "--quiet", "--short", "HEAD"});
  command.lock_mode = git::GitLockMode::Unserialized;
  // A fresh token that nobody cancels: this runs before the push operation and its own token
  // exist.
  auto out = git::run_git_command(std::move(command), tw2::vcs::CancellationToken());
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  const std::string name(git::trim(out->stdout_text));
  // The accepted exit code 1 arrives here as normal output and means detached; other failing codes
  // have already returned as errors above.
  if (out->exit_code != 0 || name.empty()) return std::nullopt;
  return name;
}

// Checks everything that can be refused early, from the path to the nested submodules, and only
// then starts an operation. A submodule that is missing or detached thus gets a direct answer and
// no operation in the list.
CommandResult push_submodule_command(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  TW2_VCS_ARG(keep_locks, dispatch::read_opt_bool(a, "keepLocks"));
  const auto window = calling_window(a);
  return with_vcs_command_log("push_submodule", [&]() -> CommandResult {
    (void)operations::resolve_keep_locks(env.context->db.get(), *project_id, *keep_locks);
    auto project = env.projects->open_project(*project_id);
    if (!project) return reply_error(project.error());
    if ((*project)->kind != ProjectKind::Git) return reply_error(std::string(kGitOnlyText));
    std::string given = dispatch::lossy_text(*path);
    // Has to come before plain_relative_path, which splits at "/" only: "libs\..\x" would
    // otherwise pass as a single part and its ".." go unnoticed.
    std::replace(given.begin(), given.end(), '\\', '/');
    auto plain = plain_relative_path(given);
    if (!plain) return reply_error("Only a submodule inside the project can be pushed.");
    const std::string display = std::move(*plain);
    std::string name(tw2::vcs::last_path_part(display));
    if (name.empty()) name = display;
    std::error_code ec;
    // Tests for existence, not for a folder, since a submodule's ".git" is often a file that
    // points to the real repository. With the error code the call does not throw, and a path that
    // cannot be examined counts as not downloaded.
    if (!std::filesystem::exists((*project)->root / display / ".git", ec))
      return reply_error(name + " is not downloaded, so it cannot be pushed.");
    const auto folder = (*project)->root / display;
    // Uses the open project's git handles when it has a runner, and otherwise creates handles from
    // the project's git configuration.
    auto handles = (*project)->git_handles.runner
                       ? (*project)->git_handles
                       : git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>((*project)->git));
    auto branch = submodule_current_branch(handles, folder);
    if (!branch) return reply_ipc_error(CommandError(std::move(branch.error())));
    if (!*branch) return reply_error(name + " is not on a branch. Check out a branch in " + name + " first.");
    // Pushing a submodule whose own submodules have unpushed commits would publish references that
    // others cannot fetch, so this stops with the list of them.
    auto unpushed = git::find_unpushed_submodule_commits(handles, folder, "HEAD");
    if (!unpushed) return reply_ipc_error(CommandError(std::move(unpushed.error())));
    if (!unpushed->empty()) {
      auto records = *unpushed;
      for (auto& r : records) {
        std::string p = dispatch::lossy_text(r.path);
        std::replace(p.begin(), p.end(), '\\', '/');
        // The found paths start at the submodule: with display "libs/a", a record "sub" becomes
        // "libs/a/sub", which is how the project names it.
        r.path = display + "/" + p;
      }
      return reply_ipc_error(CommandError(git::submodules_not_pushed_error(std::move(records))));
    }
    auto handle = resolve_project_repo(env, *project_id, display);
    if (!handle) return reply_ipc_error(handle.error());
    auto record = operations::new_operation_record("push_submodule", "refresh", "Sync " + name, handle->project_id,
                                                   handle->project_name);
    record.cancelable = true;
    if (window) record = operations::with_operation_detail(std::move(record), *window);
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      // The push may have to pull first, so the user's merge or rebase setting is put on the
      // repository before the call.
      handle->git->set_merge_strategy(user_pull_strategy(env));
      auto pushed = git_service::sync_and_push_repository(*handle->git, handle->repo_id, action_of(context));
      // The push checks the submodule's own submodules again; what it finds
      // is named from the project, as the check above names it.
      if (!pushed)
        return std::unexpected(
            CommandError(operations::prefix_unpushed_submodule_paths(handle->repo_id, std::move(pushed.error()))));
      // These outcomes are not errors to the git service, so they must be turned into one here;
      // otherwise the command would reply success for a push that did not happen.
      if (std::holds_alternative<git_service::stack_sync::Conflicted>(*pushed) ||
          std::holds_alternative<git_service::BlockedByLocalChanges>(*pushed))
        return std::unexpected(CommandError(name + " has commits on the server that conflict with yours. Open " +
                                            name + ", resolve the conflicts and sync it, then push again."));
      return json(nullptr);
    });
    // Done before the result is looked at, because a failed sync may already have pulled and moved
    // the submodule.
    env.projects->reconcile_submodules_after_write(*handle);
    if (!result) return reply_error(result.error());
    return json(nullptr);
  });
}

// --- Vossel working-copy sync -----------------------------------------------

CommandResult vossel_sync_working_copy(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(force, dispatch::read_opt_bool(a, "force"));
  const auto window = calling_window(a);
  return with_vcs_command_log("vossel_sync_working_copy", [&]() -> CommandResult {
    auto project = env.projects->open_project(*project_id);
    if (!project) return reply_error(project.error());
    if ((*project)->kind != ProjectKind::Vossel) return reply_error(std::string(kVosselOnlyText));
    const auto started = std::chrono::steady_clock::now();
    auto record = operations::new_operation_record("sync_working_copy", "download", "Sync", (*project)->id, (*project)->name);
    if (window) record = operations::with_operation_detail(std::move(record), *window);
    // Resolved before the operation starts, so a failure here replies at once and the body can use
    // the handle by reference.
    auto handle = resolve_project_repo(env, *project_id, std::nullopt);
    if (!handle) return reply_ipc_error(handle.error());
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      auto vossel = require_vossel(env);
      if (!vossel) return std::unexpected(CommandError(vossel.error()));
      auto state = (*vossel)->sync_state(*handle, context, force->value_or(false));
      if (!state) return std::unexpected(CommandError(std::move(state.error())));
      using Kind = operations::VosselOperations::SyncState::Kind;
      ordered_json r;
      // Conflicts are replies and not errors. "syncedWithConflicts" lists files left in conflict
      // by a sync that went through, "conflicts" lists the paths under its own key, "paths".
      switch (state->kind) {
        case Kind::Synced: r["type"] = "synced"; break;
        case Kind::SyncedWithConflicts:
          r["type"] = "syncedWithConflicts";
          r["conflicted"] = state->conflicted;
          break;
        case Kind::Conflicts:
          r["type"] = "conflicts";
          r["paths"] = state->paths;
          break;
        case Kind::AlreadyCurrent: r["type"] = "alreadyCurrent"; break;
      }
      // The two other kinds publish nothing. The tree is among the slices because a sync can
      // change the files on disk, which the push above does not announce.
      if (state->kind == Kind::Synced || state->kind == Kind::SyncedWithConflicts)
        for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState})
          operations::publish_state_slice(*env.operations, handle->project_id, "", slice);
      return r;
    });
    vcs_analytics::SyncResult analytics;
    if (!result) analytics.error = result.error();
    else analytics.kind = (*result)["type"].get<std::string>();
    if (auto event = vcs_analytics::vossel_pull_event(analytics, elapsed_ms(started))) record_event(env, *event);
    if (!result) return reply_error(result.error());
    return *result;
  });
}

}  // namespace

// The strings are the command names callers use, and they match the names passed to
// with_vcs_command_log; a rename has to change both.
void install_remote_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "push", env, push_command);
  install(d, "sync", env, sync_command);
  install(d, "fetch", env, fetch_command);
  install(d, "merge_or_rebase", env, merge_or_rebase_command);
  install(d, "push_submodule", env, push_submodule_command);
  install(d, "vossel_sync_working_copy", env, vossel_sync_working_copy);
}

}  // namespace tw2::commands::vcs
