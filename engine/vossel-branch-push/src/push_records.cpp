#include "vossel/branch_push/push_records.hpp"

#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch_push/push_reconcile.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_push {

asio::awaitable<BranchResult<Hash32>> load_branch_last_sync(const RepositoryHandle& repository,
                                                            const BranchId& branch) {
  auto stored = co_await branch::load_branch_record(repository, branch::kBranchLastSyncRecord, branch);
  if (stored && !is_zero(*stored)) co_return *stored;
  if (!stored && !branch::is_absent_answer(stored.error())) co_return std::unexpected(std::move(stored).error());
  auto parents = co_await load_push_branch_parents(repository, branch);
  if (parents && !parents->empty()) co_return parents->front().revision;
  co_return std::unexpected(BranchError::make(error_set::NotFound{}).context(branch::branch_hex(branch)));
}

asio::awaitable<BranchResult<bool>> load_branch_head_status(const RepositoryHandle& repository,
                                                           const BranchId& branch) {
  if (is_zero(branch)) co_return false;
  auto status = co_await branch::load_branch_record(repository, branch::kBranchHeadStatusRecord, branch);
  if (status) co_return !is_zero(*status);
  if (branch::is_absent_answer(status.error())) co_return false;
  co_return std::unexpected(std::move(status).error());
}

}  // namespace vossel::branch_push
