// The operation bodies' Vossel steps that set files back: a revision's files
// and their restore, the undo plan and its resets, the revert of working
// changes, the checkout of a revision with its plan; and the merge store
// brought into line with the working copy.

#include "operations.hpp"
#include "restore_side.hpp"
#include "run_sync.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/merge_store/merge_store.hpp"
#include "working_copy_status.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel/files_revert.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel_service/checkout_plan.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/restore.hpp"
#include "tw2/vossel_service/undo_plan.hpp"

namespace tw2::vossel_bridge {

namespace {

// The undo plan's engine calls for one working copy.
class BridgeUndoProvider final : public vossel_service::UndoProvider {
 public:
  // Keeps a reference to the project, so the caller's shared_ptr has to outlive the provider;
  // undo_plan holds it in a local declared earlier.
  BridgeUndoProvider(BridgeProjectService& project, vossel::LogScope scope)
      : project_(project), scope_(std::move(scope)) {}

  // The revision is taken by value so that it lives in the coroutine's frame; a reference could
  // dangle once the coroutine is suspended. The body awaits nothing, so the back-end call blocks
  // the thread that runs the coroutine.
  asio::awaitable<std::expected<RevisionInfo, vcs::VcsError>> revision_info(std::string revision) override {
    auto info = vossel::backend_revision_info(project_.read_context(scope_), revision);
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return RevisionInfo{info->parent, static_cast<std::int64_t>(info->number)};
  }
  // Gives one path for each entry of the diff, in the diff's order; two revisions without
  // differences give an empty list.
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> changed_paths(std::string from,
                                                                                       std::string to) override {
    // Diffs run under a token of their own.
    auto diff = vossel::backend_diff(project_.read_context(vossel::LogScope{}), from, to);
    if (!diff) co_return std::unexpected(std::move(diff.error()));
    std::vector<std::string> out;
    for (const auto& change : *diff) out.push_back(change.path);
    co_return out;
  }
  asio::awaitable<std::expected<std::string, vcs::VcsError>> current_revision() override {
    auto status = co_await project_.provider().provider_status(false, scope_);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return status->revision;
  }

 private:
  BridgeProjectService& project_;
  vossel::LogScope scope_;
};

// The blocking counterpart of the provider's current_revision, for code that is not a coroutine.
// It runs with an empty scope, so the operation's cancellation is not passed on to it.
std::expected<std::string, vcs::VcsError> current_revision_of(BridgeProjectService& project) {
  auto status = run_to_end(project.provider().provider_status(false, vossel::LogScope{}));
  if (!status) return std::unexpected(std::move(status.error()));
  return status->revision;
}

}  // namespace

// Works while a snapshot is shown, as it asks for no refusal, unlike restore_commit_files.
std::expected<std::vector<std::string>, vcs::VcsError> BridgeOperations::commit_file_list(
    const operations::RepoHandle& handle, const std::string& revision) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return revision_changed_paths((*project)->read_context(vossel::LogScope{}), revision, true);
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> BridgeOperations::restore_commit_files(
    const operations::RepoHandle& handle, const std::string& revision, const std::vector<std::string>& paths,
    const std::string& mode, commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  const auto scope = log_scope_of(context);
  BridgeRestoreProvider restore(**project, scope);
  vossel_service::RestoreContext restore_context{(*project)->service(), restore, (*project)->loads(), context.progress,
                                                 context.token};
  // Just the exact text "keepOriginal" turns the last argument on. Another spelling, such as
  // "keeporiginal", counts as false and raises no error.
  auto counts = run_to_end(vossel_service::restore_commit_files(restore_context, revision, paths, mode == "keepOriginal"));
  if (!counts) return std::unexpected(std::move(counts.error()));
  return std::pair<std::uint64_t, std::uint64_t>{counts->restored, counts->skipped};
}

std::expected<operations::VosselOperations::UndoPlan, vcs::VcsError> BridgeOperations::undo_plan(
    const operations::RepoHandle& handle, const std::vector<std::string>& ids, commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  BridgeUndoProvider provider(**project, log_scope_of(context));
  auto plan = run_to_end(vossel_service::service_undo_action((*project)->service(), provider, ids));
  if (!plan) return std::unexpected(std::move(plan.error()));
  UndoPlan out;
  // Flattens the groups into one reset per path: a group at r5 with a and b and a group at r3 with
  // c become a at r5, b at r5 and c at r3. The order of groups and paths is kept.
  for (const auto& group : plan->restore_groups)
    for (const auto& path : group.paths) out.resets.push_back({path, group.revision});
  out.changed_since = std::move(plan->changed_since);
  out.changed_since_staged = std::move(plan->local_changes);
  return out;
}

std::expected<void, vcs::VcsError> BridgeOperations::file_reset(const operations::RepoHandle& handle,
                                                                const UndoPlan::Reset& reset,
                                                                commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  // Declared after the work, so it is released first, and it covers the whole reset on success and
  // on failure. As in branch_switch, it keeps the watcher from taking the writes for the user's
  // edits.
  auto guard = (*project)->operation_guard();
  // The back end takes a list of paths, so the single path is wrapped in one. No refresh follows
  // here, so the service's loaded state is not renewed by this step.
  auto done = vossel::backend_file_reset((*project)->repository_root(), (*project)->engine_identity(), {reset.path},
                                         reset.version, log_scope_of(context));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, vcs::VcsError> BridgeOperations::revert_files(const operations::RepoHandle& handle,
                                                                  const std::vector<std::string>& unstage,
                                                                  const std::vector<std::string>& remove,
                                                                  const std::vector<std::string>& restore,
                                                                  commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  // The three lists have the same type and are matched by position, so exchanging two of them
  // would compile and, for instance, remove files that were meant to be restored.
  vossel::RevertRequest request{unstage, remove, restore, {}};
  // The current revision is read for restores alone. A request that just unstages or removes skips
  // the status call, and so cannot fail on it, and leaves current_revision empty.
  if (!restore.empty()) {
    auto current = current_revision_of(**project);
    if (!current) return std::unexpected(std::move(current.error()));
    request.current_revision = std::move(*current);
  }
  auto& hooks = static_cast<vossel::VosselServiceHooks&>(**project);
  // Reached with the work still held since before the status was read, so the revision in the
  // request and the revert belong to the same hold.
  return vossel::revert_paths(hooks, vossel_service::engine_backend_queries(), request, log_scope_of(context));
}

std::expected<operations::VosselOperations::CheckoutInspection, vcs::VcsError> BridgeOperations::inspect_checkout(
    const operations::RepoHandle& handle, const std::string& revision, commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  auto plan = run_to_end(vossel_service::service_checkout_action((*project)->service(), (*project)->loads(), revision,
                                                                 log_scope_of(context)));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Filled by position from the plan; the two flags next to each other can be exchanged without a
  // compile error.
  return CheckoutInspection{plan->unpushed_count, plan->can_pull_back, plan->has_changed_files};
}

// Passes the revision on unchecked, so an unknown one is for the back end to report, and its error
// is returned as it came.
std::expected<bool, vcs::VcsError> BridgeOperations::branch_reset(const operations::RepoHandle& handle,
                                                                  const std::string& revision,
                                                                  commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  auto& hooks = static_cast<vossel::VosselServiceHooks&>(**project);
  auto reset = vossel::backend_branch_reset(hooks, log_scope_of(context), revision);
  if (!reset) return std::unexpected(std::move(reset.error()));
  return true;
}

// Has no result to report through, so a project that is not open is logged as a warning and the
// store is left as it was.
void BridgeOperations::refresh_merge_store(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) {
    logging::log(logging::Level::Warn, "app", "merge store not found: " + project.error().display());
    return;
  }
  auto work = (*project)->exclusive();
  // Read before the store is locked, so the store's mutex is not held while the working copy is
  // examined.
  const auto status = project_working_copy_status(**project);
  const auto path = merge_store::vossel_merge_store_path((*project)->repository_root());
  // Found by the store's path, and kept in a local declared before the lock so that the mutex
  // outlives it.
  auto mutex = merge_store::merge_store_mutex(path);
  // Taken after the project's work. Code that needs both has to keep this order, or two threads
  // could each hold one and wait for the other.
  std::lock_guard lock(*mutex);
  (void)merge_store::refresh_merge_store(path, {status.in_progress, status.conflict_side_revs}, std::nullopt);
}

}  // namespace tw2::vossel_bridge
