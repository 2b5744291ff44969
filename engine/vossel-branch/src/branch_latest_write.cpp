/*
 * Sets a branch's head against the value the caller last saw, then writes the records that go with
 * it. The compare-and-swap on the head decides between competing writers; the history and last
 * sync writes that use `store_record` are plain stores that overwrite what is there.
 */
#include "vossel/branch/branch_latest_write.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::branch {

namespace latest_write {
namespace {

std::string hex(const Hash32& bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

mutable_store::Value32 value_of(const Hash32& revision) {
  mutable_store::Value32 value{};
  std::copy(revision.begin(), revision.end(), value.begin());
  return value;
}

// Returns the store's error without context, leaving it to each caller to say what was being
// written.
asio::awaitable<BranchResult<void>> store_record(const RepositoryHandle& repository, std::string_view record,
                                                 const BranchId& branch, const Hash32& revision) {
  const MutableKey key = derive_branch_record_key(record, repository.id, branch);
  auto stored = co_await repository.mutable_store->store(repository.id, key.hash, value_of(revision),
                                                         static_cast<std::uint32_t>(key.kind));
  if (!stored) co_return std::unexpected(BranchError(std::move(stored).error()));
  co_return BranchResult<void>{};
}

}  // namespace
}  // namespace latest_write

using latest_write::hex;
using latest_write::store_record;
using latest_write::value_of;

asio::awaitable<BranchResult<void>> set_branch_latest(const RepositoryHandle& repository, const BranchId& branch,
                                                      const Hash32& revision, const std::optional<Hash32>& previous) {
  const MutableKey key = derive_branch_record_key(kBranchHeadRecord, repository.id, branch);
  // No previous revision stands for zero, so the call then succeeds only on a branch without a
  // head. If the store holds A and `previous` is empty, A is found where zero was expected and the
  // result is `BranchAdvanced`.
  const Hash32 expected = previous.value_or(Hash32{});
  auto before = co_await repository.mutable_store->compare_and_swap(
      repository.id, key.hash, value_of(expected), value_of(revision), static_cast<std::uint32_t>(key.kind));
  if (!before) co_return std::unexpected(BranchError(std::move(before).error()));
  Hash32 found{};
  std::copy(before->begin(), before->end(), found.begin());
  // The swap reports the value it found, and only a match means the new head is in place. On a
  // mismatch the function leaves before the history is touched.
  if (found != expected) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Branch " + branch_hex(branch) + " advanced to " + hex(found) + " while storing latest " +
                   hex(revision) + " (expected " + hex(expected) + ")");
    co_return std::unexpected(BranchError::make(error_set::BranchAdvanced{}));
  }
  // Runs after the head has moved, so an error from here doesn't mean that the head kept its old
  // value.
  auto history = co_await store_record(repository, kBranchHeadHistoryRecord, branch, revision);
  if (!history) co_return std::unexpected(std::move(history).error().context("Failed to write branch latest history"));
  co_return BranchResult<void>{};
}

asio::awaitable<void> store_branch_last_sync(const RepositoryHandle& repository, const BranchId& branch,
                                             const Hash32& revision) {
  // A failed write ends in a warning only, as the coroutine has no result through which a caller
  // could learn of it.
  auto stored = co_await store_record(repository, kBranchLastSyncRecord, branch, revision);
  if (!stored)
    VOSSEL_LOG(base::kLogWarn, kBranchLogTarget,
               "Failed to store last sync of branch " + branch_hex(branch) + ": " + stored.error().display());
}

}  // namespace vossel::branch
