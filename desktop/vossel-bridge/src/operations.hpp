/*
 * Declares the bridge's implementation of operations::VosselOperations, through which operation
 * bodies act on open projects. The methods take a RepoHandle and look the project's service up on
 * each call, so the object keeps nothing of its own but the shared list of projects. Failures come
 * back inside the result, except from clear_viewed_branch, refresh_merge_store and recorded_moves,
 * whose return types have no place for an error. Steps that build on each other, such as undo_plan
 * and file_reset, are separate calls, and each takes hold of the project anew.
 */
#pragma once
// The operation bodies' Vossel side over the bridge's open projects, each
// step through the back end's or the service's routine (the file steps in
// operations_files.cpp).

#include <memory>

#include "bridge_projects.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::vossel_bridge {

class BridgeOperations final : public operations::VosselOperations {
 public:
  // The pointer must not be null: service_of dereferences it without a test when a handle brings
  // no service along.
  explicit BridgeOperations(std::shared_ptr<BridgeProjects> projects);

  // The one method here that reports a CommandError; errors from the service are wrapped into it.
  std::expected<std::vector<std::string>, operations::CommandError> resolve_commit_paths(
      const operations::RepoHandle& handle, const operations::CommitSelection& selection) override;
  std::expected<std::string, vcs::VcsError> commit(const operations::RepoHandle& handle,
                                                   const operations::VosselCommitRequest& request,
                                                   commands::OperationContext& context) override;
  // Conflicts and UpToDate are success values, so a caller has to read the outcome and not just
  // test whether there is a value.
  std::expected<operations::VosselMergeOutcome, vcs::VcsError> merge_start(const operations::RepoHandle& handle,
                                                                          const std::string& source,
                                                                          commands::OperationContext& context) override;
  // The value lists the paths left in conflict. An empty list means the pull ended without
  // conflicts, not that nothing was pulled.
  std::expected<std::vector<std::string>, vcs::VcsError> sync(const operations::RepoHandle& handle,
                                                             commands::OperationContext& context) override;
  std::expected<void, vcs::VcsError> branch_switch(const operations::RepoHandle& handle, const std::string& name,
                                                   const commands::OperationContext& context) override;
  void clear_viewed_branch(const operations::RepoHandle& handle) override;
  std::expected<void, vcs::VcsError> refresh_working_state(const operations::RepoHandle& handle) override;
  std::expected<void, vcs::VcsError> process_disk_moves(const operations::RepoHandle& handle) override;
  std::expected<git_service::ChangesState, vcs::VcsError> loaded_changes(const operations::RepoHandle& handle) override;
  std::expected<void, vcs::VcsError> refresh_history(const operations::RepoHandle& handle) override;
  std::expected<void, vcs::VcsError> load_branches(const operations::RepoHandle& handle) override;
  std::expected<CheckoutInspection, vcs::VcsError> inspect_checkout(const operations::RepoHandle& handle,
                                                                   const std::string& revision,
                                                                   commands::OperationContext& context) override;
  std::expected<void, vcs::VcsError> branch_create(const operations::RepoHandle& handle, const std::string& name,
                                                   bool switch_to, const commands::OperationContext& context) override;
  // A branch without a value is handed on as it is; no default is chosen in this class.
  std::expected<PushResult, vcs::VcsError> push(const operations::RepoHandle& handle, commands::OperationContext& context,
                                                const std::optional<std::string>& branch) override;
  std::expected<SyncState, vcs::VcsError> sync_state(const operations::RepoHandle& handle,
                                                     commands::OperationContext& context, bool force) override;
  void refresh_merge_store(const operations::RepoHandle& handle) override;
  // Makes the plan and resets nothing. Its resets are in the form that file_reset takes, one entry
  // per call.
  std::expected<UndoPlan, vcs::VcsError> undo_plan(const operations::RepoHandle& handle,
                                                   const std::vector<std::string>& ids,
                                                   commands::OperationContext& context) override;
  std::expected<void, vcs::VcsError> file_reset(const operations::RepoHandle& handle, const UndoPlan::Reset& reset,
                                                commands::OperationContext& context) override;
  std::expected<std::vector<std::string>, vcs::VcsError> commit_file_list(const operations::RepoHandle& handle,
                                                                          const std::string& revision) override;
  // The pair holds the restored count first and the skipped count second. Both have the same type,
  // so a swap would compile unnoticed.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> restore_commit_files(
      const operations::RepoHandle& handle, const std::string& revision, const std::vector<std::string>& paths,
      const std::string& mode, commands::OperationContext& context) override;
  std::expected<std::vector<ChangeEntry>, vcs::VcsError> working_changes(const operations::RepoHandle& handle) override;
  // An empty map stands for no recorded moves and also for a project that is not open; a caller
  // cannot tell the two apart.
  std::map<std::string, std::string> recorded_moves(const operations::RepoHandle& handle) override;
  std::expected<void, vcs::VcsError> revert_files(const operations::RepoHandle& handle,
                                                  const std::vector<std::string>& unstage,
                                                  const std::vector<std::string>& remove,
                                                  const std::vector<std::string>& restore,
                                                  commands::OperationContext& context) override;
  // The value is true whenever there is one. A refusal or a failed reset arrives as an error,
  // never as false.
  std::expected<bool, vcs::VcsError> branch_reset(const operations::RepoHandle& handle, const std::string& revision,
                                                  commands::OperationContext& context) override;

 private:
  // Each public method starts with this lookup and must keep the returned pointer for as long as
  // it uses the service.
  std::expected<std::shared_ptr<BridgeProjectService>, vcs::VcsError> service_of(
      const operations::RepoHandle& handle) const;

  // Shared and not copied, so projects opened or closed after construction show up in the next
  // lookup.
  std::shared_ptr<BridgeProjects> projects_;
};

// The operation's cancellation and progress as the back end takes them.
vossel::LogScope log_scope_of(const commands::OperationContext& context);

}  // namespace tw2::vossel_bridge
