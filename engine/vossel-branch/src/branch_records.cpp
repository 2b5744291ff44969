/*
 * Keeps small per-branch values in a mutable key-value store, under keys hashed with BLAKE3 from
 * the record name, repository id and branch id. Reads go through load_branch_record, which turns
 * an absent key into BranchNotFound. Writes are prepared by prepare_branch_record_swap and carried
 * out by swap_branch_record, which returns the earlier value and leaves it to the caller to decide
 * whether that is a conflict. The existence checks at the end rest on the same read, and
 * lookup_branch_metadata can also ask the remote.
 */
#include "vossel/branch/branch_records.hpp"

#include <blake3.h>

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/debug_form.hpp"

namespace vossel::branch {

namespace {

// Part of every branch record key. Changing it changes the keys, and records stored under the old
// ones are no longer found.
constexpr std::string_view kRecordPrefix = "kvt";

// The kind is sent to the store beside the hash on both reads and swaps, so both must get it from
// this mapping. A record name not listed here becomes Untyped.
MutableKeyKind kind_of_record(std::string_view record) {
  if (record == kBranchMetadataRecord) return MutableKeyKind::BranchMetadata;
  if (record == kBranchHeadRecord) return MutableKeyKind::BranchLatestPointer;
  if (record == "id") return MutableKeyKind::BranchId;
  return MutableKeyKind::Untyped;
}

std::string hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

}  // namespace

std::string branch_hex(const BranchId& branch) { return hex(branch); }

std::string branch_name_for_log(std::string_view name) {
  return error_set::quote_debug_bytes_single(name);
}

// Hashes the prefix, the record name, the repository id and the branch id in that order with no
// separators. The ids go in as lower-case hex text, not as raw bytes: record "id" for a repository
// starting with byte 0x0a hashes text that begins "kvtid0a". Any change to order or spelling gives
// a different key.
MutableKey derive_branch_record_key(std::string_view record, const RepositoryId& repository, const BranchId& branch) {
  const std::string repository_text = hex(repository);
  const std::string branch_text = hex(branch);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kRecordPrefix.data(), kRecordPrefix.size());
  blake3_hasher_update(&hasher, record.data(), record.size());
  blake3_hasher_update(&hasher, repository_text.data(), repository_text.size());
  blake3_hasher_update(&hasher, branch_text.data(), branch_text.size());
  MutableKey key;
  blake3_hasher_finalize(&hasher, key.hash.data(), key.hash.size());
  // The kind is not part of the hash, so two names that both map to Untyped still get different
  // hashes.
  key.kind = kind_of_record(record);
  return key;
}

// Only an absent key becomes BranchNotFound; other store failures keep their own kind.
// lookup_branch_metadata relies on this to tell a missing branch from a failing store. The handle
// must carry a mutable_store.
asio::awaitable<BranchResult<Hash32>> load_branch_record(const RepositoryHandle& repository, std::string_view record,
                                                         const BranchId& branch) {
  const MutableKey key = derive_branch_record_key(record, repository.id, branch);
  auto value = co_await repository.mutable_store->get(repository.id, key.hash, static_cast<std::uint32_t>(key.kind));
  if (!value) {
    constexpr std::string_view kLoadFailed = "Failed to load data from mutable store";
    auto failure = std::move(value).error().context(kLoadFailed);
    // A store answers an absent key with the address or payload it did not find.
    if (failure.is<error_set::AddressNotFound>() || failure.is<error_set::PayloadNotFound>())
      co_return std::unexpected(BranchError::make(error_set::BranchNotFound{branch_hex(branch)}));
    BranchError converted(std::move(failure));
    // A store kind carries the load's frame here too; a foreign failure keeps
    // the one frame it has.
    if (converted.is<error_set::Internal>()) co_return std::unexpected(std::move(converted));
    co_return std::unexpected(std::move(converted).context(kLoadFailed));
  }
  // A zero value returned by the store is passed on as a success, so callers that treat zero as
  // unset must test for it themselves.
  Hash32 out{};
  std::copy(value->begin(), value->end(), out.begin());
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Load " + std::string(record) + " for branch " + branch_hex(branch) + " repository " +
                 hex(repository.id) + ": " + hex(out));
  co_return out;
}

std::string_view mutable_key_kind_name(MutableKeyKind kind) {
  switch (kind) {
    case MutableKeyKind::Untyped: return "Untyped";
    case MutableKeyKind::BranchMetadata: return "BranchMetadata";
    case MutableKeyKind::BranchId: return "BranchId";
    case MutableKeyKind::BranchLatestPointer: return "BranchLatestPointer";
    case MutableKeyKind::RepositoryMetadata: return "RepositoryMetadata";
    case MutableKeyKind::RepositoryId: return "RepositoryId";
    case MutableKeyKind::Instance: return "Instance";
    case MutableKeyKind::Resolve: return "Resolve";
  }
  // Reached only by a number cast to the enum that matches none of its listed kinds.
  return "Untyped";
}

// Only builds the request and logs it; the store is not touched. The log entry therefore records
// an intent, and the swap may still be refused.
BranchRecordSwap prepare_branch_record_swap(const RepositoryHandle& repository, std::string_view record,
                                            const BranchId& branch, const Hash32& expected, const Hash32& desired) {
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Store " + std::string(record) + " = " + hex(desired) + " for branch " + branch_hex(branch));
  return BranchRecordSwap{derive_branch_record_key(record, repository.id, branch), expected, desired, repository.id};
}

// Returns the value held before the call. A mismatch with swap.expected is not an error here: the
// caller must compare the two, as swap_branch_metadata does, or it will take a refused swap for a
// completed one.
asio::awaitable<BranchResult<Hash32>> swap_branch_record(const RepositoryHandle& repository,
                                                         const BranchRecordSwap& swap) {
  // Checked before the store is used, so a handle that isn't writable never reaches
  // compare_and_swap.
  if (!repository.writable) co_return std::unexpected(BranchError::make(error_set::WriteRequired{}));
  mutable_store::Value32 expected{};
  mutable_store::Value32 desired{};
  std::copy(swap.expected.begin(), swap.expected.end(), expected.begin());
  std::copy(swap.desired.begin(), swap.desired.end(), desired.begin());
  // The repository id and key come from the swap, while the store and the write permission come
  // from the handle, so both should describe the same repository.
  auto previous = co_await repository.mutable_store->compare_and_swap(swap.repository, swap.key.hash, expected, desired,
                                                                      static_cast<std::uint32_t>(swap.key.kind));
  if (!previous)
    co_return std::unexpected(BranchError(std::move(previous).error())
                                  .context("compare-and-swap of a " + std::string(mutable_key_kind_name(swap.key.kind)) +
                                           " key"));
  Hash32 out{};
  std::copy(previous->begin(), previous->end(), out.begin());
  co_return out;
}

// Any load error gives false, a failing store as well as an absent record. lookup_branch_metadata
// keeps the two apart.
asio::awaitable<bool> branch_metadata_exists(const RepositoryHandle& repository, const BranchId& branch) {
  auto loaded = co_await load_branch_record(repository, kBranchMetadataRecord, branch);
  co_return loaded.has_value();
}

// Answers true if the local store or the remote has the branch. False needs a definite answer: the
// local record is absent, and either no remote is configured or the remote replies NotFound.
// Everything else is returned as an error.
asio::awaitable<BranchResult<bool>> lookup_branch_metadata(const RepositoryHandle& repository,
                                                           const BranchId& branch) {
  auto local = co_await load_branch_record(repository, kBranchMetadataRecord, branch);
  if (local) co_return true;
  // A local failure other than absence stops here, since the remote can't tell what the local
  // store holds.
  if (!local.error().is<error_set::BranchNotFound>()) co_return std::unexpected(std::move(local).error());

  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    // Without a remote only the local store can know the branch.
    if (connection.error().is<error_set::NoRemote>()) co_return false;
    co_return std::unexpected(BranchError(std::move(connection).error()).context("acquiring remote"));
  }
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client)
    co_return std::unexpected(
        BranchError(std::move(client).error()).context("Failed to connect to remote revision service"));
  auto record = co_await (*client)->branch_get(service_client::BranchGetRequest::for_branch(branch));
  if (record) co_return true;
  if (record.error().is<error_set::NotFound>()) co_return false;
  co_return std::unexpected(BranchError(std::move(record).error()).context("Failed to get information from remote"));
}

}  // namespace vossel::branch
