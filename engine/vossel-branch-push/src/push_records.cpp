/*
 * Reads what is stored locally about a branch: a summary built from its head and metadata, its
 * last synced revision, and its head status. The two record readers separate an absent record,
 * which has a fallback answer, from a failed read, which is returned. reconcile_push_history
 * relies on the head status to decide whether to go on into a parent branch.
 */
#include "vossel/branch_push/push_records.hpp"

#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch_push/push_reconcile.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_push {

asio::awaitable<BranchResult<BranchSummary>> read_branch_summary(const RepositoryHandle& repository,
                                                                 const BranchId& branch, branch::MetadataView blob) {
  auto head = co_await find::load_branch_head(repository, branch);
  if (!head) co_return std::unexpected(std::move(head).error());
  BranchSummary summary;
  summary.head = *head;
  if (auto name = branch::read_branch_name(blob)) summary.name = std::string(*name);
  if (auto category = branch::read_branch_category(blob)) summary.category = std::string(*category);
  if (auto creator = branch::read_branch_creator(blob)) summary.creator = std::string(*creator);
  summary.created = branch::read_branch_created_time(blob);
  summary.parents = branch::read_branch_parent_metadata(blob);
  co_return summary;
}

// A stored zero counts like an absent record: both fall back to the revision of the first branch
// point, where the branch left its parent. If the metadata does not load or lists no parent, the
// answer is BranchNotFound.
asio::awaitable<BranchResult<Hash32>> load_branch_last_sync(const RepositoryHandle& repository,
                                                            const BranchId& branch) {
  auto stored = co_await branch::load_branch_record(repository, branch::kBranchLastSyncRecord, branch);
  if (stored && !is_zero(*stored)) co_return *stored;
  if (!stored && !branch::is_absent_answer(stored.error())) co_return std::unexpected(std::move(stored).error());
  auto metadata = co_await load_push_branch_metadata(repository, branch);
  if (metadata && !metadata->parents.empty()) co_return metadata->parents.front().revision;
  co_return std::unexpected(BranchError::make(error_set::BranchNotFound{branch::branch_hex(branch)}));
}

asio::awaitable<BranchResult<bool>> load_branch_head_status(const RepositoryHandle& repository,
                                                           const BranchId& branch) {
  if (is_zero(branch)) co_return false;
  auto status = co_await branch::load_branch_record(repository, branch::kBranchHeadStatusRecord, branch);
  // The record is used as a flag: any nonzero value means true, and its content is not looked at
  // further.
  if (status) co_return !is_zero(*status);
  if (branch::is_absent_answer(status.error())) co_return false;
  co_return std::unexpected(std::move(status).error());
}

}  // namespace vossel::branch_push
