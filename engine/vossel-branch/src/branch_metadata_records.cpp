/*
 * Reads and writes metadata blobs in the content store and moves the mutable records that refer to
 * them. New metadata is stored in two steps, first the blob and then a swap of the branch's record
 * to the blob's hash, so the record isn't pointed at a blob that failed to store.
 * claim_branch_name uses the same kind of swap to tie a name to a branch id. In both cases the
 * caller passes the value it believes is current, and a conflicting one is reported as
 * BranchAlreadyExists.
 */
#include "vossel/branch/branch_metadata_records.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::branch {

namespace {

std::string metadata_hex(std::span<const std::uint8_t> bytes) {
  return error_set::to_lower_hex(bytes.data(), bytes.size());
}

// Widens a branch id to the size of a record value: the id fills the front and the rest stays
// zero. The id must not be longer than Hash32, as the copy doesn't check for room. A zero id gives
// an all-zero value, which stands for a name nobody holds.
Hash32 claim_value(const BranchId& id) {
  Hash32 value{};
  std::copy(id.begin(), id.end(), value.begin());
  return value;
}

}  // namespace

asio::awaitable<BranchResult<MetadataBlock>> load_branch_metadata_blob(const RepositoryHandle& repository,
                                                                       const Hash32& address) {
  if (!repository.access)
    co_return std::unexpected(BranchError::internal("no content store").context("Failed to deserialize branch metadata"));
  auto blob = co_await state::read_metadata_blob(*repository.access, address);
  if (!blob) co_return std::unexpected(BranchError(std::move(blob).error()).context("Failed to deserialize branch metadata"));
  co_return std::move(*blob);
}

asio::awaitable<BranchResult<Hash32>> write_branch_metadata_blob(const RepositoryHandle& repository,
                                                                 MetadataView block) {
  // The context is added by hand here because the writer, which would otherwise add it, is not
  // reached.
  if (!repository.access) co_return std::unexpected(BranchError::internal("no content store").context("writing metadata"));
  // The metadata writer refuses a blob that no reader would take back (over
  // 1 MiB) and adds "writing metadata" to a failed store itself.
  auto written = co_await state::poll_write_metadata(*repository.access, block);
  if (!written) co_return std::unexpected(BranchError(std::move(written).error()));
  co_return *written;
}

asio::awaitable<BranchResult<void>> swap_branch_metadata(const RepositoryHandle& repository, const BranchId& branch,
                                                         const Hash32& expected, const Hash32& desired) {
  const BranchRecordSwap swap = prepare_branch_record_swap(repository, kBranchMetadataRecord, branch, expected, desired);
  auto previous = co_await swap_branch_record(repository, swap);
  if (!previous) co_return std::unexpected(std::move(previous).error());
  // The swap reports the value it found, not whether it wrote, so this comparison is the success
  // test. If A was expected and C is found, the call fails. It also fails when the desired value
  // is already there, unlike claim_branch_name.
  if (*previous != expected) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Branch " + branch_hex(branch) + " has metadata " + metadata_hex(*previous) + ", not " +
                   metadata_hex(expected) + ", so it isn't rewritten");
    co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{branch_hex(branch)}));
  }
  co_return BranchResult<void>{};
}

asio::awaitable<BranchResult<void>> claim_branch_name(const RepositoryHandle& repository, std::string_view name,
                                                      const BranchId& expected, const BranchId& claiming) {
  // Zero means unheld, so a claim by a zero id couldn't be told from a free name.
  if (claiming == BranchId{})
    co_return std::unexpected(BranchError::make(
        error_set::InvalidArguments{"the branch id claiming the name " + std::string(name) + " is zero"}));
  const MutableKey key = derive_branch_name_key(name);
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Store " + std::string(kBranchNameRecord) + " = " + branch_hex(claiming) + " for name " + std::string(name));
  // Built directly and not through prepare_branch_record_swap, which derives its key from a branch
  // id; this key comes from the name.
  const BranchRecordSwap swap{key, claim_value(expected), claim_value(claiming), repository.id};
  auto previous = co_await swap_branch_record(repository, swap);
  if (!previous) co_return std::unexpected(std::move(previous).error());
  // Reverses claim_value: only the leading id bytes are taken and the padding is ignored.
  BranchId held{};
  std::copy_n(previous->begin(), held.size(), held.begin());
  // Finding the claiming id means the claim was already made, so repeating it succeeds. With
  // expected zero and claiming B, a found zero or B is fine, while a found C is refused.
  if (held == expected || held == claiming) co_return BranchResult<void>{};
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Name " + std::string(name) + " maps to " + branch_hex(held) + ", not " + branch_hex(expected) + " or " +
                 branch_hex(claiming) + ", so it stays unchanged");
  co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{std::string(name)}));
}

// Returns the new blob's hash, which is the expected value for the next update. If the swap fails,
// the blob stays in the store but this call leaves no record pointing at it.
asio::awaitable<BranchResult<Hash32>> store_branch_metadata_block(const RepositoryHandle& repository,
                                                                  const BranchId& branch, MetadataView block,
                                                                  const Hash32& expected) {
  auto written = co_await write_branch_metadata_blob(repository, block);
  if (!written) co_return std::unexpected(std::move(written).error().context("Failed to serialize branch metadata"));
  auto swapped = co_await swap_branch_metadata(repository, branch, expected, *written);
  if (!swapped) co_return std::unexpected(std::move(swapped).error());
  co_return *written;
}

// Works out the expected value for a swap after a load. A hash from the server can't be used
// blindly, because the local record may be empty or differ. If the server gave H and the local
// record now holds H, perhaps remembered by load_branch_metadata, the answer is H. If the local
// record is absent, unreadable or holds G, the answer is zero, so a swap against G is refused and
// G is kept.
asio::awaitable<Hash32> expected_metadata_address(const RepositoryHandle& repository, const BranchId& branch,
                                                  const Hash32& address, bool from_local) {
  if (from_local) co_return address;
  auto local = co_await load_branch_record(repository, kBranchMetadataRecord, branch);
  if (local && *local == address) co_return address;
  co_return Hash32{};
}

}  // namespace vossel::branch
