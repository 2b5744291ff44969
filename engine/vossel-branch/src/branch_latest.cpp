/*
 * Moves a branch's head and keeps the records beside it: status, history and last sync. The head
 * goes first, by compare-and-swap, and the rest is written only once that swap has won. History is
 * a chain of immutable records, each holding a revision and the address of the record before it,
 * with the newest address in the mutable store.
 */
#include "vossel/branch/branch_latest.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::branch {

namespace {

std::string latest_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// Without an execution context history stays on.
bool branch_history_off() {
  const auto context = storage::try_current_execution_context();
  return context && context->history_off;
}

mutable_store::Value32 record_value(const Hash32& hash) {
  mutable_store::Value32 value{};
  std::copy(hash.begin(), hash.end(), value.begin());
  return value;
}

}  // namespace

asio::awaitable<BranchResult<void>> store_branch_record(const RepositoryHandle& repository, std::string_view record,
                                                        const BranchId& branch, const Hash32& value) {
  const MutableKey key = derive_branch_record_key(record, repository.id, branch);
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Store " + std::string(record) + " = " + latest_hex(value) + " for branch " + branch_hex(branch) +
                 " repository " + latest_hex(repository.id));
  // Refused here, ahead of the store, so a repository opened without write access gets one clear
  // error kind.
  if (!repository.writable) co_return std::unexpected(BranchError::make(error_set::WriteRequired{}));
  auto stored =
      co_await repository.mutable_store->store(repository.id, key.hash, record_value(value), static_cast<std::uint32_t>(key.kind));
  if (!stored) co_return std::unexpected(BranchError(std::move(stored).error()).context("Failed to store data in mutable store"));
  co_return BranchResult<void>{};
}

asio::awaitable<BranchResult<std::array<std::uint8_t, kBranchHistoryRecordSize>>> read_branch_history_record(
    const RepositoryHandle& repository, const Hash32& address) {
  std::array<std::uint8_t, kBranchHistoryRecordSize> record{};
  // The zero address marks the end of the chain, so it reads as an empty record and not as a
  // failed lookup.
  if (state::is_zero_hash(address)) co_return record;
  auto read = co_await state::read_immutable_into_buffer(*repository.access, address, record);
  if (!read) co_return std::unexpected(BranchError(std::move(read).error()));
  co_return record;
}

asio::awaitable<BranchResult<void>> store_branch_latest(const RepositoryHandle& repository, const BranchId& branch,
                                                        const Hash32& expected, const Hash32& latest,
                                                        bool zero_status) {
  const BranchRecordSwap swap = prepare_branch_record_swap(repository, kBranchHeadRecord, branch, expected, latest);
  auto previous = co_await swap_branch_record(repository, swap);
  if (!previous) co_return std::unexpected(std::move(previous).error());
  // The swap returns the value it found. Anything but `expected` means nothing was stored and
  // another writer moved the head, so the records below must stay untouched.
  if (*previous != expected) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Branch " + branch_hex(branch) + " advanced to " + latest_hex(*previous) + " while storing latest " +
                   latest_hex(latest) + " (expected " + latest_hex(expected) + ")");
    co_return std::unexpected(BranchError::make(error_set::BranchAdvanced{}));
  }

  if (branch_history_off()) co_return BranchResult<void>{};

  // The status only tells a later switch what was stored last; losing it
  // costs a lookup, never a revision.
  (void)co_await store_branch_record(repository, kBranchHeadStatusRecord, branch, zero_status ? Hash32{} : latest);
  // A zero head has no revision to enter into the history, though its status is still written
  // above.
  if (branch_history_off() || state::is_zero_hash(latest)) co_return BranchResult<void>{};

  Hash32 newest{};
  // History that can't be loaded counts as empty, here and for the record behind the address, so
  // the head can still be recorded.
  if (auto loaded = co_await load_branch_record(repository, kBranchHeadHistoryRecord, branch)) newest = *loaded;
  auto record = co_await read_branch_history_record(repository, newest);
  if (!record) record = std::array<std::uint8_t, kBranchHistoryRecordSize>{};
  // Storing the newest revision again adds no entry. `latest` isn't zero at this point, so the
  // zero record that stands for an empty history can't match by accident.
  if (std::equal(latest.begin(), latest.end(), record->begin())) co_return BranchResult<void>{};

  std::array<std::uint8_t, kBranchHistoryRecordSize> next{};
  // The revision fills bytes 0 to 31 and the previous record's address starts at byte 32. Storing
  // A and then B gives A with a zero address, saved at h1, then B with h1.
  std::copy(latest.begin(), latest.end(), next.begin());
  std::copy(newest.begin(), newest.end(), next.begin() + 32);
  auto written = co_await state::store_state_record(*repository.access, next);
  if (!written) co_return std::unexpected(BranchError(std::move(written).error()).context("Failed to write branch latest history"));
  // The new record is written before the pointer to it, so the pointer never names a record that
  // isn't stored. An error from either step comes back after the head has moved, so it doesn't
  // mean the head is unchanged.
  co_return co_await store_branch_record(repository, kBranchHeadHistoryRecord, branch, *written);
}

// Failure is logged and not returned, so callers can't tell whether the record was written.
asio::awaitable<void> store_branch_last_sync(const RepositoryHandle& repository, const BranchId& branch,
                                             const Hash32& revision) {
  auto stored = co_await store_branch_record(repository, kBranchLastSyncRecord, branch, revision);
  if (!stored)
    VOSSEL_LOG(base::kLogWarn, kBranchLogTarget,
               "Failed to store last sync of branch " + branch_hex(branch) + ": " + stored.error().display());
}

asio::awaitable<BranchResult<void>> set_branch_head_and_last_sync(const RepositoryHandle& repository,
                                                                  const BranchId& branch, const Hash32& expected,
                                                                  const Hash32& latest) {
  // The status is stored as zero, not as the new revision. If the head isn't stored, last sync
  // keeps its old value.
  auto stored = co_await store_branch_latest(repository, branch, expected, latest, /*zero_status=*/true);
  if (!stored) co_return stored;
  co_await store_branch_last_sync(repository, branch, latest);
  co_return BranchResult<void>{};
}

}  // namespace vossel::branch
