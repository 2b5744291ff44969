#include "tw2/operations/revert_operation.hpp"

#include <algorithm>
#include <set>

#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/operations/commit_operation.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/branch_rules.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/flows/commit_paths.hpp"

namespace tw2::operations {

using git_service::SliceKind;

std::vector<std::string> expand_selection_paths(const CommitSelection& given,
                                                const git_service::ChangesState& changes, bool hide_versions) {
  const auto selection = projects::resolve_selection_filter(changes, given);
  std::vector<std::string> out;
  auto under_any = [](const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& f) { return projects::path_at_or_under(path, f); });
  };
  for (const auto& node : changes.tree.nodes) {
    if (!node.parent || (node.kind != git::TreeNodeKind::File && node.kind != git::TreeNodeKind::Submodule)) continue;
    if (const auto* all = std::get_if<SelectionAll>(&selection)) {
      if (!under_any(node.path, all->excluded)) out.push_back(node.path);
    } else if (under_any(node.path, std::get<SelectionPaths>(selection).paths)) {
      out.push_back(node.path);
    }
  }
  return projects::drop_hidden_version_changes(changes, selection, std::move(out), hide_versions);
}

std::expected<RevertLists, vcs::VcsError> classify_vossel_revert(
    const std::vector<VosselOperations::ChangeEntry>& entries, const std::map<std::string, std::string>& moves,
    const std::vector<std::string>& paths) {
  enum : std::uint8_t { kUnchanged = 0, kAdded = 2, kRenamed = 4, kUntracked = 6, kConflicted = 8 };
  std::set<std::string> selected(paths.begin(), paths.end());
  for (const auto& p : paths)
    if (auto it = moves.find(p); it != moves.end()) selected.insert(it->second);
  RevertLists out;
  for (const auto& e : entries) {
    if (!selected.contains(e.path)) continue;
    if (e.status == kConflicted) return std::unexpected(vcs::VcsError(vcs::vcs_errors::ConflictsInIndex{}));
    if (e.staged) out.unstage.push_back(e.path);
    if (e.status == kUnchanged) continue;
    if (e.status == kAdded || e.status == kUntracked) {
      out.remove.push_back(e.path);
    } else if (e.folder) {
      // A folder has no content of its own to write back, and asking the
      // revision for it fails the whole revert; the entries of its files
      // carry the restore and make the folder again.
      continue;
    } else if (e.status == kRenamed && e.previous_path && !e.in_place) {
      out.remove.push_back(e.path);
      out.restore.push_back(*e.previous_path);
    } else {
      out.restore.push_back(e.path);
    }
  }
  return out;
}

namespace {
commands::OpenProject revert_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

// The engine lists a new folder as a change of its own beside the files in
// it; classified by the files alone, an emptied folder would stay listed.
// A folder goes with its contents only when every changed file below it is
// reverted, so an excluded file inside is never thrown away with it.
std::vector<std::string> with_whole_folders(const git_service::ArenaTree& tree, std::vector<std::string> paths) {
  const std::set<std::string> chosen(paths.begin(), paths.end());
  // (every file below chosen, any file below)
  auto walk = [&](auto& self, git_service::NodeId id) -> std::pair<bool, bool> {
    const auto& node = tree.nodes[id];
    if (node.kind != git::TreeNodeKind::Directory) return {chosen.contains(node.path), true};
    bool all = true, any = false;
    for (auto child : node.children) {
      auto [child_all, child_any] = self(self, child);
      all = all && child_all;
      any = any || child_any;
    }
    if (node.parent && all && any) paths.push_back(node.path);
    return {all, any};
  };
  if (!tree.nodes.empty()) walk(walk, 0);
  return paths;
}

std::string cancelled_text() { return command_error_to_ipc_error(CommandError(vcs::VcsError(vcs::vcs_errors::Cancelled{}))); }
}  // namespace

std::expected<git::SubmoduleUpdateReport, std::string> revert_files_operation(const OperationEnv& env,
                                                                             const RevertFilesArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  auto scoped = scope_selection_to_repo(args.selection, handle->repo_id);
  if (!scoped) return std::unexpected(scoped.error());
  auto record = new_scoped_operation(revert_scope_of(*handle), handle->repo_id, "revert_files", "undo", "Revert Files");
  record.cancelable = !handle->is_vossel();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);
  const bool skip = args.skip_confirm.value_or(false);

  if (handle->is_vossel()) {
    auto ops = vossel_operations(env);
    if (!ops) return std::unexpected(ops.error());
    auto& vossel = **ops;
    // The same expansion over the changes list as for Git, not the commit's
    // path resolver: a revert also throws away the entries a commit never
    // takes (ignored ones among them), and the hidden versions are honoured.
    auto changes = vossel.loaded_changes(*handle);
    if (!changes) return std::unexpected(changes.error().display());
    const auto paths = expand_selection_paths(*scoped, *changes, args.hide_versions.value_or(false));
    if (!skip && !paths.empty()) {
      commands::prompts::RevertConfirm q;
      q.title = "Revert Files";
      q.description = "This cannot be undone.";
      if (ask_user(*handle, q, args.window) != commands::PromptResponse::Continue)
        return std::unexpected(cancelled_text());
    }
    auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                           -> std::expected<nlohmann::ordered_json, CommandError> {
      vcs::try_send_progress(context.progress, vcs::ProgressUpdate(vcs::progress_updates::Message{"Classifying files..."}));
      RevertLists lists;
      if (!paths.empty()) {
        auto entries = vossel.working_changes(*handle);
        if (!entries) return std::unexpected(CommandError(std::move(entries.error())));
        auto classified =
            classify_vossel_revert(*entries, vossel.recorded_moves(*handle), with_whole_folders(changes->tree, paths));
        if (!classified) return std::unexpected(CommandError(std::move(classified.error())));
        lists = std::move(*classified);
      }
      if (auto done = vossel.revert_files(*handle, lists.unstage, lists.remove, lists.restore, context); !done)
        return std::unexpected(CommandError(std::move(done.error())));
      for (auto slice : {SliceKind::Changes, SliceKind::Tree}) publish_state_slice(env, handle->project_id, "", slice);
      return nlohmann::ordered_json(nullptr);
    });
    if (!result) return std::unexpected(result.error());
    return git::SubmoduleUpdateReport{};
  }

  auto& service = *handle->git;
  // No operation has begun: a state that cannot be loaded is answered by its
  // own text, not as an operation's failure.
  auto changes = projects::get_or_load_changes_state(service);
  if (!changes) return std::unexpected(changes.error().display());
  const auto paths = expand_selection_paths(*scoped, *changes, args.hide_versions.value_or(false));
  if (!skip) {
    // The service words the question, so every caller tells the user the same
    // thing about each submodule (removed, restored or reset to which commit).
    auto detached = detached_operation_context(args.window.value_or(""));
    if (!git_service::confirm_revert_files(service, paths, git_service::ActionContext{detached.token, {}, args.window}))
      return std::unexpected(cancelled_text());
  }
  git::SubmoduleUpdateReport report;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    if (!env.git_revert_files) return std::unexpected(CommandError(std::string(kNoGitRevertText)));
    auto reverted = env.git_revert_files(service, paths, context);
    if (!reverted) return std::unexpected(CommandError(std::move(reverted.error())));
    report = std::move(*reverted);
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  env.repos->reconcile_submodules_after_write(*handle);
  env.repos->refresh_scope_repos(*handle, paths);
  return handle->repo_id.empty() ? report : git::prefix_report_paths(std::move(report), handle->repo_id);
}

}  // namespace tw2::operations
