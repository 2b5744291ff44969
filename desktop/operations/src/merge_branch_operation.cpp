#include "tw2/operations/merge_branch_operation.hpp"

#include "tw2/commands/records/view_fields.hpp"
#include "tw2/operations/scoped.hpp"

namespace tw2::operations {

namespace mo = projects::merge_flow_outcomes;
using git_service::SliceKind;
using nlohmann::ordered_json;

namespace {
commands::OpenProject merge_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}
}  // namespace

ordered_json merge_branch_result_json(const std::string& repo_id, const projects::MergeFlowOutcome& outcome) {
  ordered_json out;
  if (const auto* m = std::get_if<mo::Merged>(&outcome)) {
    out["type"] = "merged";
    out["hasConflicts"] = m->merge.has_conflicts;
    out["upToDate"] = m->merge.up_to_date;
    if (m->committed_id) out["committedId"] = *m->committed_id;
    // The key only when a worktree removal was asked for.
    if (m->worktree_removal) {
      commands::WorktreeRemoval removal;
      if (*m->worktree_removal)
        removal = commands::WorktreeRemovalDone{**m->worktree_removal};
      else
        removal = commands::WorktreeRemovalFailed{m->worktree_removal->error().user_message()};
      out["worktreeRemoval"] = commands::worktree_removal_json(removal);
    }
  } else if (const auto* n = std::get_if<mo::NeedsCommitFirst>(&outcome)) {
    out["type"] = "needsCommitFirst";
    out["paths"] = qualify_repo_paths(repo_id, n->paths);
  } else if (const auto* s = std::get_if<mo::StillOverlapping>(&outcome)) {
    out["type"] = "stillOverlapping";
    out["paths"] = qualify_repo_paths(repo_id, s->paths);
    out["committedId"] = s->committed_id;
  } else {
    const auto& f = std::get<mo::FailedAfterCommit>(outcome);
    out["type"] = "failedAfterCommit";
    out["error"] = f.error.user_message();
    out["committedId"] = f.committed_id;
  }
  return out;
}

std::expected<ordered_json, std::string> merge_branch(const OperationEnv& env, const MergeBranchArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  git_service::MergeStrategy strategy = git_service::MergeStrategy::Merge;
  if (args.strategy == "rebase") {
    if (handle->is_vossel()) return std::unexpected(std::string("Vossel projects don't support rebase merges; use a merge instead"));
    strategy = git_service::MergeStrategy::Rebase;
  } else if (args.strategy != "merge") {
    return std::unexpected("unknown merge strategy: " + args.strategy);
  }

  auto record = new_scoped_operation(merge_scope_of(*handle), handle->repo_id, "merge_branch", "mergeBranch",
                                     "Merge Branch");
  record.cancelable = !handle->is_vossel();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);

  if (handle->is_vossel()) {
    std::optional<VosselMergeOutcome> merged;
    auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                           -> std::expected<nlohmann::ordered_json, CommandError> {
      auto vossel = vossel_operations(env);
      if (!vossel) return std::unexpected(CommandError(vossel.error()));
      auto outcome = (*vossel)->merge_start(*handle, args.source, context);
      if (!outcome) return std::unexpected(CommandError(std::move(outcome.error())));
      merged = *outcome;
      return nlohmann::ordered_json(nullptr);
    });
    if (!result) return std::unexpected(result.error());
    for (auto slice : {SliceKind::Changes, SliceKind::History, SliceKind::Tree, SliceKind::PullState, SliceKind::Branches})
      publish_state_slice(env, handle->project_id, handle->repo_id, slice);
    const bool conflicts = *merged == VosselMergeOutcome::Conflicts;
    const bool up_to_date = *merged == VosselMergeOutcome::UpToDate;
    record_analytics(env, vcs_analytics::branch_merged_event(true, args.strategy, conflicts, up_to_date));
    mo::Merged done;
    done.merge.has_conflicts = conflicts;
    done.merge.up_to_date = up_to_date;
    return merge_branch_result_json(handle->repo_id, done);
  }

  std::optional<projects::MergeFlowOutcome> flow;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    projects::MergeIntoWorktreeRequest request;
    request.source = args.source;
    request.strategy = strategy;
    request.commit_message = args.commit_first;
    request.worktree_path = args.remove_worktree;
    request.confirm_force = args.confirm_force;
    auto outcome = projects::merge_into_worktree(*handle->git, request, flow_context_of(context));
    if (!outcome) return std::unexpected(CommandError(std::move(outcome.error())));
    flow = std::move(*outcome);
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  if (!std::holds_alternative<mo::NeedsCommitFirst>(*flow)) env.repos->reconcile_submodules_after_write(*handle);
  if (const auto* m = std::get_if<mo::Merged>(&*flow))
    record_analytics(env, vcs_analytics::branch_merged_event(false, args.strategy, m->merge.has_conflicts,
                                                             m->merge.up_to_date));
  else if (const auto* f = std::get_if<mo::FailedAfterCommit>(&*flow))
    record_analytics(env, vcs_analytics::operation_failed_event(false, "merge", f->error.user_message()));
  return merge_branch_result_json(handle->repo_id, *flow);
}

}  // namespace tw2::operations
