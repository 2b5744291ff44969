#include "tw2/operations/undo_operation.hpp"

#include <algorithm>
#include <future>
#include <set>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/interrupted_ops.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/history_actions.hpp"
#include "tw2/vossel_service/undo_plan.hpp"

namespace tw2::operations {

namespace ub = undo_blockers;
using git_service::SliceKind;

std::string refuse_undo_during_operation(const UndoBlocker& blocker) {
  if (const auto* m = std::get_if<ub::MergeCommit>(&blocker)) {
    // Cut only where a character begins: an id is outside text, and half a
    // character would not be UTF-8.
    const bool cut = m->id.size() > 7 && (static_cast<unsigned char>(m->id[7]) & 0xC0) != 0x80;
    return "Undo cannot take back the merge commit " + (cut ? m->id.substr(0, 7) : m->id);
  }
  if (const auto* p = std::get_if<ub::InProgress>(&blocker)) {
    namespace io = git::in_progress_ops;
    std::string what = "A conflict resolution";
    if (std::holds_alternative<io::Merge>(p->op)) what = "A merge";
    else if (std::holds_alternative<io::Rebase>(p->op)) what = "A rebase";
    else if (std::holds_alternative<io::CherryPick>(p->op)) what = "A cherry-pick";
    else if (std::holds_alternative<io::Revert>(p->op)) what = "A revert";
    return what + " in progress. Finish or cancel it before you undo.";
  }
  std::string joined;
  for (auto path : std::get<ub::LocalChanges>(blocker).paths) {
    std::replace(path.begin(), path.end(), '\\', '/');
    joined += (joined.empty() ? "" : ", ") + path;
  }
  return "Commit or revert your changes to " + joined + " before you undo.";
}

std::expected<std::optional<UndoBlocker>, vcs::VcsError> find_undo_blocker(git_service::GitRepoService& service,
                                                                           const std::vector<std::string>& ids) {
  const auto& handles = service.provider();
  for (const auto& id : ids)
    if (git::run_git_capture_stdout(handles, service.root(), {"rev-parse", "--verify", "--end-of-options", id + "^2"}))
      return UndoBlocker(ub::MergeCommit{id});
  auto status = git::get_status_single_flight(handles, service.root(), vcs::CancellationToken());
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->in_progress && !std::holds_alternative<git::in_progress_ops::None>(*status->in_progress))
    return UndoBlocker(ub::InProgress{*status->in_progress});
  std::set<std::string> touched;
  for (const auto& id : ids) {
    auto files = git::diff_tree_commit_files(handles, service.root(), id);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& f : *files) {
      if (f.is_submodule) continue;
      touched.insert(f.path);
      if (f.old_path) touched.insert(*f.old_path);
    }
  }
  auto local = projects::local_changes_in_paths(status->entries, touched);
  if (!local.empty()) return UndoBlocker(ub::LocalChanges{std::move(local)});
  return std::optional<UndoBlocker>();
}

namespace {
commands::OpenProject undo_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

// The question's text from the plan's endangered files; the service counts
// a file once however its path is spelt.
std::string describe_vossel_undo(std::size_t id_count, const VosselOperations::UndoPlan& plan) {
  vossel_service::UndoPlan endangered;
  endangered.changed_since = plan.changed_since;
  endangered.local_changes = plan.changed_since_staged;
  return vossel_service::describe_undo_confirmation(id_count, endangered);
}

void offer_not_cancelable(OperationContext& context) {
  vcs::try_send_progress(context.progress, vcs::ProgressUpdate(vcs::progress_updates::Cancelable{false}));
}

// `revert --abort` and `reset --merge` set the index back to HEAD, also for
// files no revert touched: staged changes there would be lost. The index's
// tree, written before the reverts, brings them back afterwards.
std::optional<std::string> index_tree(const git::GitRunnerHandles& handles, const std::filesystem::path& root) {
  auto tree = git::run_git_capture_stdout(handles, root, {"write-tree"});
  if (!tree) return std::nullopt;
  while (!tree->empty() && (tree->back() == '\n' || tree->back() == '\r')) tree->pop_back();
  return *tree;
}

void restore_index(const git::GitRunnerHandles& handles, const std::filesystem::path& root,
                   const std::optional<std::string>& tree) {
  if (!tree) return;
  // A two-way read-tree refuses to overwrite what the rollback kept.
  (void)git::run_git_capture_stdout(handles, root, {"read-tree", "-m", "-u", "HEAD", *tree});
}

// Whether git still holds a revert: its REVERT_HEAD, or a path left unmerged.
bool revert_left_in_progress(const git::GitRunnerHandles& handles, const std::filesystem::path& root) {
  if (git::run_git_capture_stdout(handles, root, {"rev-parse", "-q", "--verify", "REVERT_HEAD"})) return true;
  auto unmerged = git::run_git_capture_stdout(handles, root, {"ls-files", "-u"});
  return !unmerged || !unmerged->empty();
}

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// `revert --abort` and `reset --merge` refuse the whole rollback when a file
// holds both staged and unstaged changes, and leave the revert half applied.
// The reverts changed only the commits' files, which held no local changes
// (the blockers see to that): those alone are set back to HEAD, so the
// person's changes to every other file, staged or not, stay as they are.
bool roll_back_touched_files(const git::GitRunnerHandles& handles, const std::filesystem::path& root,
                             const std::set<std::string>& touched) {
  if (!touched.empty()) {
    std::vector<std::string> in_index{"ls-files", "-z", "--"};
    std::vector<std::string> in_head{"ls-tree", "-z", "--name-only", "--full-tree", "HEAD", "--"};
    for (const auto& path : touched) {
      in_index.push_back(":(literal)" + path);
      in_head.push_back(path);
    }
    auto indexed = git::run_git_capture_stdout(handles, root, std::move(in_index));
    auto headed = git::run_git_capture_stdout(handles, root, std::move(in_head));
    if (!indexed || !headed) return false;
    // A path that neither HEAD nor the index holds would fail the restore.
    std::set<std::string> present;
    for (auto& path : nul_separated(*indexed)) present.insert(std::move(path));
    for (auto& path : nul_separated(*headed)) present.insert(std::move(path));
    if (!present.empty()) {
      std::vector<std::string> restore{"restore", "--source=HEAD", "--staged", "--worktree", "--"};
      for (const auto& path : present) restore.push_back(":(literal)" + path);
      if (!git::run_git_capture_stdout(handles, root, std::move(restore))) return false;
    }
  }
  (void)git::quit_revert_sequencer(handles, root);
  return !revert_left_in_progress(handles, root);
}

inline constexpr std::string_view kUndoLeftInProgressText =
    "The undo stopped on a conflict and could not be taken back: the revert is still in progress. Finish or "
    "cancel it before you go on.";

void reload_after_undo(git_service::GitRepoService& service) {
  (void)git_service::reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree});
}

std::expected<nlohmann::json, CommandError> git_undo_body(git_service::GitRepoService& service,
                                                          const std::vector<std::string>& ids,
                                                          OperationContext& context) {
  const auto& handles = service.provider();
  std::set<std::string> paths;
  // Every path a revert may change, a rename's old one too.
  std::set<std::string> touched;
  for (const auto& id : ids) {
    auto files = git::diff_tree_commit_files(handles, service.root(), id);
    if (!files) return std::unexpected(CommandError(std::move(files.error())));
    for (const auto& f : *files) {
      if (f.is_submodule) continue;
      paths.insert(f.path);
      touched.insert(f.path);
      if (f.old_path) touched.insert(*f.old_path);
    }
  }
  if (!paths.empty()) {
    const std::vector<std::string> list(paths.begin(), paths.end());
    // The preparation fills the bar up to 0.8; the reverts own the rest.
    const auto preparation = narrow_operation_context(context, 0.0F, 0.8F);
    (void)git::lfs_fetch_paths(service.root(), list, false, handles,
                               projects::flow_progress_relay(flow_context_of(preparation)));
  }
  offer_not_cancelable(context);
  // A cancel accepted while the operation was still cancelable stops it here,
  // before anything is reverted, instead of being reported and ignored.
  if (context.token.is_cancelled()) return std::unexpected(CommandError(vcs::VcsError(vcs::vcs_errors::Cancelled{})));
  // The reverts and their rollback change the index and the files as one
  // action: no other action of the repository and no watcher's reload may
  // run in between. The reloads run after it.
  auto guard = git_service::acquire_action_guard(service);
  const auto staged = index_tree(handles, service.root());
  const auto rolled_back = [&] {
    const std::filesystem::path& root = service.root();
    return !revert_left_in_progress(handles, root) || roll_back_touched_files(handles, root, touched);
  };
  for (const auto& id : ids) {
    auto command = git::new_git_command(handles, service.root());
    command.add_args({"revert", "--no-commit", "--end-of-options", id});
    auto reverted = git::run_git_command(std::move(command), vcs::CancellationToken());
    if (reverted) continue;
    if (ids.size() > 1) {
      auto reset = git::new_git_command(handles, service.root());
      reset.add_args({"reset", "--merge"});
      (void)git::run_git_command(std::move(reset), vcs::CancellationToken());
      restore_index(handles, service.root(), staged);
      const bool settled = rolled_back();
      guard.release();
      reload_after_undo(service);
      const std::string_view text = settled ? kUndoManyConflictsText : kUndoLeftInProgressText;
      return std::unexpected(CommandError(vcs::VcsError::internal(std::string(text))));
    }
    // A half-applied revert is never left behind as if it had worked.
    (void)git::abort_revert(handles, service.root());
    restore_index(handles, service.root(), staged);
    const bool settled = rolled_back();
    guard.release();
    reload_after_undo(service);
    if (!settled) return std::unexpected(CommandError(vcs::VcsError::internal(std::string(kUndoLeftInProgressText))));
    return std::unexpected(CommandError(std::move(reverted.error())));
  }
  (void)git::quit_revert_sequencer(handles, service.root());
  guard.release();
  auto reloaded =
      git_service::reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree});
  if (!reloaded) return std::unexpected(CommandError(std::move(reloaded.error())));
  return nlohmann::json(true);
}
}  // namespace

std::expected<bool, std::string> undo_commits_operation(const OperationEnv& env, const UndoCommitsArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  auto record = new_scoped_operation(undo_scope_of(*handle), handle->repo_id, "undo_commits", "undo", "Undo");
  record.cancelable = !handle->is_vossel();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);
  const bool skip = args.skip_confirm.value_or(false);
  const auto& ids = args.commit_ids;
  // With no commit there is nothing to undo: no question about zero commits,
  // no operation, and no success reported for a change that never happened.
  if (ids.empty()) return false;

  if (handle->is_vossel()) {
    auto ops = vossel_operations(env);
    if (!ops) return std::unexpected(ops.error());
    auto& vossel = **ops;
    if (!skip) {
      auto detached = detached_operation_context(args.window.value_or(""));
      auto plan = vossel.undo_plan(*handle, ids, detached);
      if (!plan) return std::unexpected(command_error_to_ipc_error(CommandError(std::move(plan.error()))));
      if (plan->resets.empty()) return false;
      commands::prompts::Confirm prompt{ids.size() == 1 ? "Undo Revision" : "Undo Revisions",
                                        describe_vossel_undo(ids.size(), *plan), "Undo"};
      if (ask_user(*handle, prompt, args.window) != commands::PromptResponse::Continue) return false;
    }
    bool answer = false;
    auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                           -> std::expected<nlohmann::json, CommandError> {
      auto plan = vossel.undo_plan(*handle, ids, context);
      if (!plan) return std::unexpected(CommandError(std::move(plan.error())));
      if (plan->resets.empty()) return nlohmann::json(false);
      const auto n = static_cast<float>(plan->resets.size());
      for (std::size_t i = 0; i < plan->resets.size(); ++i) {
        auto share = narrow_operation_context(context, static_cast<float>(i) / n, static_cast<float>(i + 1) / n);
        if (auto reset = vossel.file_reset(*handle, plan->resets[i], share); !reset) {
          // The files reset so far stay reset: the shown changes follow them.
          if (i > 0 && vossel.refresh_working_state(*handle))
            for (auto slice : {SliceKind::Changes, SliceKind::Tree})
              publish_state_slice(env, handle->project_id, "", slice);
          return std::unexpected(CommandError(std::move(reset.error())));
        }
      }
      offer_not_cancelable(context);
      vcs::try_send_progress(context.progress,
                             vcs::ProgressUpdate(vcs::progress_updates::Message{"Updating workspace\u2026"}));
      auto working = std::async(std::launch::async, [&] { return vossel.refresh_working_state(*handle); });
      auto moves = std::async(std::launch::async, [&] { return vossel.process_disk_moves(*handle); });
      auto history = std::async(std::launch::async, [&] { return vossel.refresh_history(*handle); });
      for (auto* f : {&working, &moves, &history}) f->wait();
      for (auto* f : {&working, &moves, &history})
        if (auto r = f->get(); !r) return std::unexpected(CommandError(std::move(r.error())));
      for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::Tree})
        publish_state_slice(env, handle->project_id, "", slice);
      answer = true;
      return nlohmann::json(true);
    });
    if (!result) return std::unexpected(result.error());
    return answer;
  }

  auto& service = *handle->git;
  // While the shown state is still the cached one, the repository's actions
  // refuse to change it; refused before the user is asked about it.
  if (git_service::state_not_ready(service))
    return std::unexpected(command_error_to_ipc_error(CommandError(vcs::VcsError(vcs::vcs_errors::StateNotReady{}))));
  auto blocker = find_undo_blocker(service, ids);
  if (!blocker) return std::unexpected(command_error_to_ipc_error(CommandError(std::move(blocker.error()))));
  if (*blocker) return std::unexpected(refuse_undo_during_operation(**blocker));
  if (!skip) {
    commands::prompts::Confirm prompt{
        ids.size() == 1 ? "Undo Commit" : "Undo Commits",
        ids.size() == 1 ? "This will undo this commit by creating new changed files."
                        : "This will undo " + std::to_string(ids.size()) + " commits by creating new changed files.",
        "Undo"};
    if (ask_user(*handle, prompt, args.window) != commands::PromptResponse::Continue) return false;
  }
  auto result = env.registry->run(std::move(record),
                                  [&](OperationContext& context) { return git_undo_body(service, ids, context); });
  if (!result) return std::unexpected(result.error());
  env.repos->reconcile_submodules_after_write(*handle);
  return true;
}

}  // namespace tw2::operations
