/*
 * Finishes restores that stopped half way and clears the name claims that released branches left
 * behind. A caller about to replace a branch's metadata starts at
 * settle_branch_metadata_before_update, which reads the block and picks a road by the entry it
 * finds. A restoring entry goes to settle_unfinished_restore, which stores a block with a released
 * entry and then drops the claim; a released entry only repeats that last step. The block is
 * stored before the claim is touched, so a stop between the two leaves an entry from which the
 * next call can go on.
 */
#include "vossel/branch/branch_lifecycle.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_remote.hpp"

namespace vossel::branch {

// Fits the ReleaseSuperseded parameter; when it answers true, release_name_claim_if_unchanged
// leaves the claim alone and answers false.
bool release_superseded_by_entry(MetadataView block, std::string_view released) {
  return released_entry_differs(block, released);
}

asio::awaitable<BranchResult<MetadataBlock>> load_current_branch_metadata(const RepositoryHandle& repository,
                                                                         const BranchId& branch) {
  auto address = co_await load_branch_record_with_remote_fallback(repository, branch, kBranchMetadataRecord);
  if (!address) co_return std::unexpected(std::move(address).error());
  co_return co_await load_branch_metadata_blob(repository, address->value);
}

// Compare-and-swap of the name's claim from `branch` to zeros. True means this call cleared it; a
// superseded release, a zero id, an absent claim and a claim of another branch all give false, not
// an error.
asio::awaitable<BranchResult<bool>> release_name_claim_if_unchanged(const RepositoryHandle& repository,
                                                                   const BranchId& branch, std::string_view released,
                                                                   ReleaseSuperseded superseded) {
  // The block is loaded anew, since the record may have moved after the caller read its own copy.
  auto current = co_await load_current_branch_metadata(repository, branch);
  if (!current) co_return std::unexpected(std::move(current).error());
  if (superseded(*current, released)) co_return false;
  if (branch == BranchId{}) co_return false;

  // A claim is a full Hash32 with the id in its leading bytes. The rest must stay zero, because
  // the comparison covers the whole value.
  Hash32 expected{};
  std::copy(branch.begin(), branch.end(), expected.begin());
  const BranchRecordSwap swap{derive_branch_name_key(released), expected, Hash32{}, repository.id};
  auto previous = co_await swap_branch_record(repository, swap);
  if (!previous) {
    if (previous.error().is<error_set::BranchNotFound>()) co_return false;
    co_return std::unexpected(std::move(previous).error());
  }
  // The store answers an absent claim with zeros: nothing to clear, and no
  // other branch holds the name.
  if (*previous == Hash32{}) co_return false;
  // The swap hands back the value it met; anything but `expected` means that it changed nothing.
  if (*previous != expected) {
    BranchId held{};
    std::copy_n(previous->begin(), held.size(), held.begin());
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Name " + std::string(released) + " maps to " + branch_hex(held) + ", not " + branch_hex(branch) +
                   ", so it stays unchanged");
    co_return false;
  }
  co_return true;
}

asio::awaitable<BranchResult<std::pair<Hash32, SettleOutcome>>> settle_unfinished_restore(
    const RepositoryHandle& repository, const BranchId& branch, MetadataView block, const Hash32& address,
    std::string_view restoring, bool address_from_local) {
  using Settled = std::pair<Hash32, SettleOutcome>;
  const std::string name(restoring);  // `restoring` may point into `block`
  MetadataBlock settled(block.begin(), block.end());
  remove_metadata_entries(settled, kMetaRestoring);
  if (auto set = set_metadata_text(settled, kMetaReleased, name); !set)
    co_return std::unexpected(
        BranchError(std::move(set).error()).context("Failed to record the settled restore in branch metadata"));
  if (auto archived = set_metadata_time(settled, kMetaArchived); !archived)
    co_return std::unexpected(std::move(archived).error());

  const Hash32 expected = co_await expected_metadata_address(repository, branch, address, address_from_local);
  auto stored = co_await store_branch_metadata_block(repository, branch, settled, expected);
  if (!stored) {
    // A lost race is an outcome with a zero address, so that the caller can read the record again
    // and retry.
    if (stored.error().is<error_set::BranchAlreadyExists>()) co_return Settled{Hash32{}, SettleOutcome::RecordChanged};
    co_return std::unexpected(std::move(stored).error());
  }
  VOSSEL_LOG(base::kLogWarn, kBranchLogTarget,
             "Settled a restore of branch " + branch_hex(branch) + " under " + branch_name_for_log(name) +
                 " that didn't finish");
  // An error from here on leaves the new block stored; its released entry lets a later settle
  // repeat this step.
  auto released = co_await release_name_claim_if_unchanged(repository, branch, name, release_superseded_by_entry);
  if (!released) co_return std::unexpected(std::move(released).error());
  co_return Settled{*stored, *released ? SettleOutcome::NameReleased : SettleOutcome::NameKept};
}

// Returns the address that the caller's own swap must expect: `current` when no block was written,
// the settled block's address after a restore, or zero when the record has gone.
asio::awaitable<BranchResult<Hash32>> settle_branch_metadata_before_update(const RepositoryHandle& repository,
                                                                          const BranchId& branch,
                                                                          const Hash32& current) {
  Hash32 address = current;
  for (int attempt = 0;; ++attempt) {
    auto block = co_await load_branch_metadata_blob(repository, address);
    // A block that can't be read has nothing to settle, and its address is still what the record
    // holds.
    if (!block) co_return address;

    if (auto restoring = read_restoring_entry(*block)) {
      const std::string name(*restoring);
      auto settled = co_await settle_unfinished_restore(repository, branch, *block, address, name);
      if (!settled) co_return std::unexpected(std::move(settled).error());
      if (settled->second != SettleOutcome::RecordChanged) co_return settled->first;
      // Another writer changed the record between the read and the swap.
      if (attempt + 1 >= kLifecycleSwapAttempts)
        co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{branch_hex(branch)})
                                      .context("settling an unfinished restore"));
      // Retries start from the record's new address. Were the limit 3, attempts 0 and 1 would read
      // again and attempt 2 would return the error.
      auto reread = co_await load_branch_record(repository, kBranchMetadataRecord, branch);
      if (!reread) {
        if (reread.error().is<error_set::BranchNotFound>()) co_return Hash32{};
        co_return std::unexpected(std::move(reread).error());
      }
      address = *reread;
      continue;
    }

    // Only the name's claim changes here, so the address stays valid whether or not it was
    // cleared.
    if (auto released = read_released_entry(*block)) {
      const std::string name(*released);
      auto cleared = co_await release_name_claim_if_unchanged(repository, branch, name, release_superseded_by_entry);
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
    co_return address;
  }
}

}  // namespace vossel::branch
