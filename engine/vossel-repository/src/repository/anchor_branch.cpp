/*
 * Keeps an instance's current anchor as two separate mutable-store records, one for the revision
 * and one for the branch. load_recorded_current_anchor joins the two and leaves zeros for a record
 * the store does not have; load_current_anchor_record adds the fallback to
 * poll_load_current_anchor when both come back zero. The branch is written on its own by
 * store_current_anchor_branch. Reads and writes share one key derivation and one key class, so a
 * change to either must reach both sides.
 */
#include "vossel/repository/anchor_branch.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace anchor_branch {

// Instance records are filed under the untyped key class.
constexpr std::uint32_t kInstanceRecordClass = 0;

}  // namespace anchor_branch

asio::awaitable<RepositoryResult<std::optional<BranchId>>> load_instance_anchor_branch(const Repository& repository,
                                                                                      const InstanceId& instance) {
  const auto key = state::instance_record_key(kCurrentAnchorBranchRecord, instance);
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), key, anchor_branch::kInstanceRecordClass);
  if (!value) {
    // Only AddressNotFound means that no branch was recorded; any other failure goes back to the
    // caller, so a failed read never looks like an instance without a branch.
    if (value.error().is<error_set::AddressNotFound>()) co_return std::nullopt;
    co_return std::unexpected(RepositoryError(std::move(value).error()));
  }
  BranchId branch{};
  // The record is wider than a branch id: the id sits at its front and the bytes after it are
  // ignored.
  std::copy_n(value->begin(), branch.size(), branch.begin());
  co_return branch;
}

asio::awaitable<RepositoryResult<CurrentAnchorRecord>> load_current_anchor_record(const Repository& repository) {
  // A recorded anchor state without a branch is an instance on no branch,
  // which history and file queries follow onto the default branch. With
  // nothing recorded the instance may still keep its anchor in the legacy
  // file (read calls never migrate it), read as everywhere else.
  auto recorded = co_await load_recorded_current_anchor(repository);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  // One nonzero half is enough: a recorded revision with a zero branch is returned here, and the
  // legacy file is not looked at.
  if (recorded->revision != state::Hash32{} || recorded->branch != BranchId{}) co_return *recorded;
  auto anchor = co_await poll_load_current_anchor(repository);
  if (!anchor) co_return std::unexpected(std::move(anchor).error());
  co_return CurrentAnchorRecord{anchor->anchor, anchor->branch};
}

asio::awaitable<RepositoryResult<CurrentAnchorRecord>> load_recorded_current_anchor(const Repository& repository) {
  CurrentAnchorRecord out;
  const auto key = state::instance_record_key(kCurrentAnchorRecord, repository.ids.instance);
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), key,
                                                                     anchor_branch::kInstanceRecordClass);
  if (value) {
    std::copy(value->begin(), value->end(), out.revision.begin());
  } else if (!value.error().is<error_set::AddressNotFound>()) {
    co_return std::unexpected(RepositoryError(std::move(value).error()));
  }
  // Read even when no revision was found, so a branch recorded alone still comes back, with a zero
  // revision.
  auto branch = co_await load_instance_anchor_branch(repository, repository.ids.instance);
  if (!branch) co_return std::unexpected(std::move(branch).error());
  if (*branch) out.branch = **branch;
  co_return out;
}

asio::awaitable<RepositoryResult<void>> store_current_anchor_branch(const Repository& repository,
                                                                    const BranchId& branch) {
  // Refused before the store is asked, so a read-only handle leaves the record untouched.
  if (!repository.may_write()) co_return std::unexpected(RepositoryError::make(error_set::WriteRequired{}));
  const auto key = state::instance_record_key(kCurrentAnchorBranchRecord, repository.ids.instance);
  // Zero-filled first, so the bytes after the branch id are zero in each stored record.
  mutable_store::Value32 value{};
  std::copy(branch.begin(), branch.end(), value.begin());
  auto stored = co_await repository.record->stores.mutable_store->store(repository.id(), key, value, anchor_branch::kInstanceRecordClass);
  if (!stored)
    co_return std::unexpected(RepositoryError(std::move(stored).error()).context("failed to store current anchor branch"));
  co_return RepositoryResult<void>{};
}

}  // namespace vossel::repository
