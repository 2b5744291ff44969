/*
 * Creates the local records of a cloned branch in the order metadata, name, head. The metadata
 * swap decides who creates the branch: only a caller that finds the record empty goes on to claim
 * the name. The head is set in either case if the clone has one. A name conflict is logged and
 * doesn't fail the clone, while other errors leave as a CloneError.
 */
#include "vossel/branch/cloned_branch.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"

namespace vossel::branch {

namespace {

constexpr std::string_view kCreateLocalBranch = "Failed to create local branch";

error_set::CloneError clone_failure(BranchError error) {
  return error_set::CloneError(std::move(error)).context(kCreateLocalBranch);
}

// Claims the name unless another live branch holds it (or took it meanwhile).
asio::awaitable<BranchResult<void>> claim_cloned_name(const RepositoryHandle& repository, const ClonedBranch& branch) {
  auto expected = co_await check_name_still_free(repository, branch.id, branch.name);
  BranchResult<void> claimed;
  if (!expected) {
    claimed = std::unexpected(std::move(expected).error());
  } else {
    // When the check reports no holder, the zero id is passed, which claim_branch_name takes as an
    // unheld name.
    claimed = co_await claim_branch_name(repository, branch.name, expected->value_or(BranchId{}), branch.id);
  }
  // Errors from the check and from the claim both arrive here, so a name found taken early and one
  // lost in the swap are handled alike.
  if (claimed || !claimed.error().is<error_set::BranchAlreadyExists>()) co_return claimed;
  VOSSEL_LOG(base::kLogError, kCloneLogTarget,
             "The name " + branch.name +
                 " names another branch or changed during the clone, so it doesn't name the cloned branch " +
                 branch_hex(branch.id));
  co_return BranchResult<void>{};
}

}  // namespace

asio::awaitable<std::expected<void, error_set::CloneError>> create_cloned_branch_records(
    const RepositoryHandle& repository, const ClonedBranch& branch) {
  using Result = std::expected<void, error_set::CloneError>;
  // If the metadata is already present, the metadata and name steps are both skipped and the
  // existing records stay as they are.
  const bool present = co_await branch_metadata_exists(repository, branch.id);
  if (!present) {
    const BranchRecordSwap swap =
        prepare_branch_record_swap(repository, kBranchMetadataRecord, branch.id, Hash32{}, branch.metadata);
    auto previous = co_await swap_branch_record(repository, swap);
    if (!previous) co_return std::unexpected(clone_failure(std::move(previous).error()));
    // The check above and the swap are separate steps, so another writer can get in between. A
    // nonzero earlier value shows that this happened and that the swap wrote nothing.
    if (*previous != Hash32{}) {
      VOSSEL_LOG(base::kLogError, kCloneLogTarget,
                 "Another writer stored the metadata of the cloned branch " + branch_hex(branch.id) +
                     " first, so the clone leaves it");
    } else {
      auto claimed = co_await claim_cloned_name(repository, branch);
      if (!claimed) co_return std::unexpected(clone_failure(std::move(claimed).error()));
    }
  }
  // A zero head means there is no revision to point at, so neither the head nor the last sync is
  // set.
  if (branch.head == Hash32{}) co_return Result{};
  Hash32 current{};
  // If the head can't be loaded, current stays zero, the value for a branch that has no head yet.
  if (auto head = co_await load_branch_record(repository, kBranchHeadRecord, branch.id)) current = *head;
  auto set = co_await set_branch_head_and_last_sync(repository, branch.id, current, branch.head);
  if (!set) co_return std::unexpected(clone_failure(std::move(set).error()));
  co_return Result{};
}

}  // namespace vossel::branch
