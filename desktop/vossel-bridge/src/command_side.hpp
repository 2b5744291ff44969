#pragma once
// The version-control commands' Vossel side: the operation bodies' side and
// the reads (a file at a revision and its content address, the history
// pages, a file's history, a revision's information, the current branch, the
// changed files as ignore candidates) and the restore of one file's version;
// the branch list and deletion, the conflict and merge steps, and the
// server's file locks.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "bridge_projects.hpp"
#include "tw2/commands/vcs/vossel_side.hpp"

namespace tw2::vossel_bridge {

class BridgeCommandSide final : public commands::vcs::VosselCommandSide {
 public:
  BridgeCommandSide(std::shared_ptr<BridgeProjects> projects, std::shared_ptr<operations::VosselOperations> operations);

  std::shared_ptr<operations::VosselOperations> operations() const override { return operations_; }
  Result<CappedRead> read_file_at_revision(const Handle& handle, const std::string& revision, const std::string& path,
                                           std::uint64_t limit, std::size_t head) override;
  Result<std::vector<git::TimelineCommit>> history_page(const Handle& handle, std::uint32_t offset,
                                                        std::uint32_t limit) override;
  std::optional<std::string> current_branch(const Handle& handle) override;
  Result<std::string> resolve_blob_address(const Handle& handle, const std::string& revision,
                                           const std::string& path) override;
  Result<tw2::vcs::FileHistoryPage> file_history(const Handle& handle, const std::string& path,
                                                 const tw2::vcs::FileHistoryAnchor& window, std::uint32_t limit,
                                                 const tw2::vcs::CancellationToken& cancel) override;
  Result<RevisionInfo> revision_info(const Handle& handle, const std::string& revision) override;
  Result<std::pair<std::uint64_t, std::uint64_t>> restore_version(const Handle& handle, const std::string& revision,
                                                                  const std::string& source, const std::string& target,
                                                                  bool keep_original,
                                                                  commands::OperationContext& context) override;
  Result<git::ResolvedBlobs> resolve_conflict(const Handle& handle, const std::string& path,
                                              const git::ConflictResolution& resolution,
                                              commands::OperationContext& context) override;
  Result<std::vector<git::BranchInfo>> branches(const Handle& handle) override;
  Result<void> reload_branches(const Handle& handle) override;
  Result<git::MergePreview> merge_preview(const Handle& handle, const std::string& source) override;
  Result<std::optional<tw2::vcs::VcsError>> delete_branch(const Handle& handle, const std::string& name) override;
  Result<void> take_side(const Handle& handle, const std::vector<std::string>& paths, bool theirs) override;
  Result<void> mark_unresolved(const Handle& handle, const std::vector<std::string>& paths,
                               commands::OperationContext& context) override;
  Result<git_service::ProjectWorkingCopyStatus> working_copy_status(const Handle& handle) override;
  bool with_file_tree(const Handle& handle, const std::function<void(const git_service::ArenaTree&)>& read) override;
  Result<void> abort_merge(const Handle& handle, commands::OperationContext& context) override;
  Result<std::vector<std::string>> continue_merge(const Handle& handle,
                                                  commands::OperationContext& context) override;
  Result<std::vector<ChangedFile>> changed_files(const Handle& handle) override;
  Result<std::vector<FileLock>> lock_files(const Handle& handle, const std::vector<std::string>& paths) override;
  Result<void> unlock_files(const Handle& handle, const std::vector<std::string>& paths) override;
  Result<std::vector<FileLock>> list_locks(const Handle& handle) override;

 private:
  std::shared_ptr<BridgeProjects> projects_;
  std::shared_ptr<operations::VosselOperations> operations_;
  // The names the server gave this program's own locks, per project and the
  // identity that took them: a holder the project's identity does not name
  // may still be the caller, but only while the project acts as that identity.
  mutable std::mutex own_lock_names_mutex_;
  // (project id, identity) -> holder names; guarded by own_lock_names_mutex_
  std::map<std::pair<std::string, std::string>, std::set<std::string>> own_lock_names_;
};

}  // namespace tw2::vossel_bridge
