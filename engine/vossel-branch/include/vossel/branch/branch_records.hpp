#pragma once
// A branch's records in the repository's mutable store: 32-byte values under
// keys derived from the record name, the repository id and the branch id.
// Only reads live here; writers come with branch creation and push.
//
// Log lines: target "vossel_revision::branch", information level.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::branch {

using error_set::BranchError;
template <class T>
using BranchResult = std::expected<T, BranchError>;

inline constexpr const char* kBranchLogTarget = "vossel_revision::branch";
inline constexpr std::string_view kBranchHeadRecord = "branch-head";
inline constexpr std::string_view kBranchMetadataRecord = "branch-metadata";

// The key class the mutable store files a record under.
enum class MutableKeyKind : std::uint32_t {
  Untyped = 0,
  BranchMetadata = 1,
  BranchId = 2,
  BranchLatestPointer = 3,
  RepositoryMetadata = 4,
  RepositoryId = 5,
  Instance = 6,
  Resolve = 7,
};

struct MutableKey {
  std::array<std::uint8_t, 32> hash{};
  MutableKeyKind kind = MutableKeyKind::Untyped;
};

// BLAKE3 over "kvt", the record name, the repository id and the branch id
// (both as 32 lowercase hex digits); the kind follows from the name:
// "branch-metadata", "branch-head", "id", anything else untyped.
MutableKey derive_branch_record_key(std::string_view record, const RepositoryId& repository, const BranchId& branch);

// The branch id as 32 lowercase hex digits.
std::string branch_hex(const BranchId& branch);

// A branch name as it goes into a log line: between single quotes with the
// debug escapes, so that a name holding a line break cannot start a forged
// line.
std::string branch_name_for_log(std::string_view name);

// The record's value. An absent record is `BranchNotFound` carrying the
// branch id in hex; other store failures keep their kind with the context
// "Failed to load data from mutable store".
asio::awaitable<BranchResult<Hash32>> load_branch_record(const RepositoryHandle& repository, std::string_view record,
                                                         const BranchId& branch);

// The kind's display name ("Untyped", "BranchMetadata", ...).
std::string_view mutable_key_kind_name(MutableKeyKind kind);

// One compare-and-swap of a branch record, built before it is sent.
struct BranchRecordSwap {
  MutableKey key;
  Hash32 expected{};  // all zero: the record has no value
  Hash32 desired{};
  RepositoryId repository{};
};

// The swap of `record` of `branch` from `expected` to `desired`; logs
// "Store {} = {} for branch {}".
BranchRecordSwap prepare_branch_record_swap(const RepositoryHandle& repository, std::string_view record,
                                            const BranchId& branch, const Hash32& expected, const Hash32& desired);

// Sends the swap and answers the value the record held before (the swap
// took place exactly when that equals `expected`). Without write access
// `WriteRequired`; a store failure keeps its kind with the context
// "compare-and-swap of a {} key" (the kind's display name).
asio::awaitable<BranchResult<Hash32>> swap_branch_record(const RepositoryHandle& repository,
                                                         const BranchRecordSwap& swap);

// Whether the branch's "branch-metadata" record can be read locally; any
// failure counts as no.
asio::awaitable<bool> branch_metadata_exists(const RepositoryHandle& repository, const BranchId& branch);

// Whether the branch is known: its "branch-metadata" record locally, else
// the server's record of it. A local miss and the server's `NotFound` are
// "not known"; every other failure (the store's, connecting, the server's)
// is returned with its kind.
asio::awaitable<BranchResult<bool>> lookup_branch_metadata(const RepositoryHandle& repository,
                                                           const BranchId& branch);

}  // namespace vossel::branch
