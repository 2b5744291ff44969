/*
 * Loads a branch's metadata block, trying the local record first and the remote second, and checks
 * a proposed parent branch. load_branch_metadata finds the block's hash, reads the blob at that
 * hash, and turns to fetch_and_cache_branch_metadata when either step fails for a reason other
 * than access. A hash learned from the server is written back with a compare-and-swap whose
 * outcome doesn't change the result of the load. validate_branch_parent builds on that load, while
 * check_zero_parent_revision needs just the first stack entry and the default branch.
 */
#include "vossel/branch/branch_metadata_load.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/branch_remote.hpp"

namespace vossel::branch {

namespace {

constexpr std::uint32_t kUncheckedLogLevel = 5;

void log_refusal(std::string_view message) {
  base::emit_vossel_log_message(kUncheckedLogLevel, kBranchLogTarget, message);
}

// load_branch_metadata returns such an error at once instead of going on to the remote, so the
// caller sees the access failure itself and not a later one.
bool is_sign_in_failure(const BranchError& error) {
  return is_access_failure(branch_error_kind_code(error));
}

}  // namespace

// local_failure is the error the caller already holds. It comes back unchanged when there is no
// remote or no remote record, so the first reason isn't hidden by the retry. known_hash is the
// local record's value as last seen, or zero if none was read, and serves as the expected side of
// the swap.
asio::awaitable<BranchResult<MetadataBlock>> fetch_and_cache_branch_metadata(const RepositoryHandle& repository,
                                                                             const BranchId& branch,
                                                                             const Hash32& known_hash,
                                                                             BranchError local_failure) {
  auto connection = co_await repository.acquire_remote();
  // The step has three outcomes: an error ends the load, an empty value yields local_failure, and
  // a present value lets the load go on. The connection isn't used further here, because
  // get_remote_branch_info acquires its own.
  auto reached = optional_remote_step(std::move(connection), "connecting to the remote", /*outage_is_absent=*/true);
  if (!reached) co_return std::unexpected(std::move(reached).error());
  if (!*reached) co_return std::unexpected(std::move(local_failure));

  auto remote = co_await get_remote_branch_info(repository, branch);
  auto record = optional_remote_step(std::move(remote), "loading the remote branch", /*outage_is_absent=*/true);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!*record) co_return std::unexpected(std::move(local_failure));

  // Remembering the server's hash only saves the next load a round trip; a
  // record another writer changed keeps its value. A server record without
  // metadata (it reads as an empty block) is nothing to remember: swapping
  // its zero in would erase the local record.
  const Hash32 remote_hash = (*record)->metadata;
  if (remote_hash != Hash32{}) {
    // With a local hash A and a server hash B this swaps A for B; with no local hash read it swaps
    // zero for B, which can only fill an empty record.
    const BranchRecordSwap swap = prepare_branch_record_swap(repository, kBranchMetadataRecord, branch, known_hash,
                                                             remote_hash);
    // The result is dropped on purpose: a handle that isn't writable makes the swap fail with
    // WriteRequired, and the metadata must still load there.
    auto swapped = co_await swap_branch_record(repository, swap);
    (void)swapped;
  }
  co_return co_await load_branch_metadata_blob(repository, remote_hash);
}

asio::awaitable<BranchResult<MetadataBlock>> load_branch_metadata(const RepositoryHandle& repository,
                                                                  const BranchId& branch) {
  // Stays zero unless the hash came from the local store. A server hash must not be put here,
  // since the swap would then expect a value the local record may not hold.
  Hash32 known{};
  auto address = co_await load_branch_record_with_remote_fallback(repository, branch, kBranchMetadataRecord);
  if (address) {
    if (address->from_local) known = address->value;
    auto block = co_await load_branch_metadata_blob(repository, address->value);
    if (block) {
      // Reached only after the block was read, so on this path a server hash whose blob can't be
      // loaded isn't remembered.
      if (!address->from_local) {
        // The server's hash: remembered so the next load stays local (a
        // record another writer set meanwhile keeps its value).
        const BranchRecordSwap swap =
            prepare_branch_record_swap(repository, kBranchMetadataRecord, branch, Hash32{}, address->value);
        auto swapped = co_await swap_branch_record(repository, swap);
        (void)swapped;
      }
      co_return block;
    }
    if (is_sign_in_failure(block.error())) co_return block;
    // A local hash can be out of date or name a blob that can't be read, so the server is asked
    // for its current hash. The blob error goes along as the fallback answer.
    co_return co_await fetch_and_cache_branch_metadata(repository, branch, known, std::move(block).error());
  }
  if (is_sign_in_failure(address.error())) co_return std::unexpected(std::move(address).error());
  co_return co_await fetch_and_cache_branch_metadata(repository, branch, known, std::move(address).error());
}

// No parent is valid. A zero id, the branch itself and a personal branch are refused with
// InvalidArguments. The two id checks come first because they need no load.
asio::awaitable<BranchResult<void>> validate_branch_parent(const RepositoryHandle& repository, const BranchId& branch,
                                                           const std::optional<BranchPoint>& parent) {
  if (!parent) co_return BranchResult<void>{};
  if (parent->branch == BranchId{}) {
    log_refusal("Branch cannot have zero parent");
    co_return std::unexpected(BranchError::make(error_set::InvalidArguments{"the parent branch id is zero"}));
  }
  if (parent->branch == branch) {
    log_refusal("Branch cannot have itself as parent");
    co_return std::unexpected(
        BranchError::make(error_set::InvalidArguments{"branch " + branch_hex(branch) + " is its own parent"}));
  }
  auto metadata = co_await load_branch_metadata(repository, parent->branch);
  if (!metadata) {
    VOSSEL_LOG(base::kLogError, kBranchLogTarget,
               "Could not get branch metadata to check for branch category, parent does not exist");
    co_return BranchResult<void>{};
  }
  // A category that can't be read counts as not personal, so only a block that states the personal
  // category leads to a refusal.
  auto category = read_branch_category(*metadata);
  if (!category || *category != kPersonalCategory) co_return BranchResult<void>{};
  log_refusal("Branch cannot have a personal branch as parent");
  co_return std::unexpected(BranchError::make(
      error_set::InvalidArguments{"the parent branch " + branch_hex(parent->branch) + " is personal"}));
}

// Accepts a zero revision on the first stack entry only if that entry's branch is zero or the
// default branch. For example, {X, 0} with default branch D is refused, while {D, 0} and {X,
// nonzero} pass. The span's data must outlive the await, as the first entry is read again after
// the loader returns.
asio::awaitable<BranchResult<void>> check_zero_parent_revision(std::span<const BranchPoint> stack,
                                                               const DefaultBranchLoader& load_default_branch) {
  if (stack.empty() || stack.front().revision != Hash32{}) co_return BranchResult<void>{};
  constexpr std::string_view kContext = "Failed to load repository metadata for parent validation";
  // Tested after the early return, so a caller whose first revision is nonzero may leave the
  // loader unset.
  if (!load_default_branch)
    co_return std::unexpected(BranchError::internal("no repository metadata reader").context(kContext));
  auto default_branch = co_await load_default_branch();
  if (!default_branch) co_return std::unexpected(std::move(default_branch).error().context(kContext));
  const BranchId& parent = stack.front().branch;
  if (parent == BranchId{} || parent == *default_branch) co_return BranchResult<void>{};
  log_refusal("Zero parent revision but parent branch is not default branch");
  co_return std::unexpected(BranchError::make(error_set::InvalidArguments{
      "the parent revision is zero on " + branch_hex(parent) + ", which isn't the default branch"}));
}

}  // namespace vossel::branch
