#pragma once
// Typing the entries of a mutable store written before entries had types:
// every untyped entry is given the kind its value shows it to be (branch
// metadata, a branch's id, a branch's latest state, repository metadata, a
// repository's id, or untyped), and the kind is recorded where typed stores
// keep it, in byte 2 of the entry's key. The repository opener runs the walk
// while it holds the store claimed for the upgrade, then flushes the store.
//
// How a value is told apart:
// - it names an item of the local immutable store, or one the remote holds:
//   a metadata blob with a branch key ("stack", "parent" as an id,
//   "branch-point", "category" as text, "protect" as a flag) is branch
//   metadata; with "default-branch" (an id) or "description" (text),
//   repository metadata; else a readable state header is a branch's latest
//   state; else untyped;
// - it is a 16-byte id (bytes 16 to 31 zero, 8 to 15 not all zero): the id
//   of a branch when that branch's metadata record exists, else of a
//   repository when that repository's metadata record exists, else untyped;
// - anything else is untyped.
//
// Whether the remote holds an item is asked of the repository's storage
// session. A failed question is returned, never taken for "not held": a
// wrong answer would type the entry for good.
//
// Log lines: information level, target "vossel_revision::store::mutable".

#include <asio/awaitable.hpp>
#include <expected>

#include "vossel/branch/branch_records.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::store_handles {

using branch::MutableKeyKind;
using error_set::DataStoreError;
using mutable_store::Key32;
using mutable_store::Value32;

inline constexpr const char* kMutableTypingLogTarget = "vossel_revision::store::mutable";

// Whether the remote holds the immutable item `hash`, asked through
// `access`'s storage session (session::query_remote_item). A repository
// without a remote holds nothing remotely: false. Every failure, a failed
// connection included, is returned.
asio::awaitable<std::expected<bool, error_set::StorageError>> query_remote_item(const state::StoreAccess& access,
                                                                               const state::Hash32& hash);

// The kind of an entry whose value names an immutable item; reads through
// `access` (the local store first, then the remote). Never fails: an item
// that reads neither as metadata nor as a state header is untyped.
asio::awaitable<MutableKeyKind> classify_immutable_value_entry(const state::StoreAccess& access, const Key32& key,
                                                               const Value32& value);

// The kind of an entry whose value names no immutable item, looking the
// metadata records of an id up in `records` (partition `repository`), as
// untyped records and as typed ones. A failed lookup counts as absent.
asio::awaitable<MutableKeyKind> classify_plain_value_entry(mutable_store::MutableStorage& records,
                                                           const state::RepositoryId& repository, const Key32& key,
                                                           const Value32& value);

// The kind of one entry: asks the local immutable store, then the remote
// (values whose bytes 16 to 31 are all zero are never asked about), and
// classifies accordingly. Fails only when the remote could not be asked.
asio::awaitable<std::expected<MutableKeyKind, DataStoreError>> classify_mutable_entry(
    const state::StoreAccess& access, mutable_store::MutableStorage& records, const Key32& key, const Value32& value);

// Types every untyped entry of `store`, group by group and bucket by bucket
// in index order; partitions are the repository's (`access.repository_id`).
// A bucket is read under its lock, classified without it (lookups go through
// the store itself), then updated under its lock again: an entry that
// changed meanwhile keeps its key, and an entry whose typed key is taken
// stays untyped. A changed bucket gets its entries' key order back (ties
// keep their order) and is marked dirty. Entries already typed are left
// alone, so running the walk again changes nothing. Values are never
// changed. Fails with the first failed remote question or bucket load; the
// buckets typed before it keep their types.
asio::awaitable<std::expected<void, DataStoreError>> classify_mutable_entries(mutable_store::LocalMutableStore& store,
                                                                             const state::StoreAccess& access);

}  // namespace vossel::store_handles
