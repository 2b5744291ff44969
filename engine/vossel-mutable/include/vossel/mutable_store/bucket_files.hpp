#pragma once
// Loading and writing one bucket of a mutable-store group, locating the bucket
// of a key, and the level steps a group needs before its bucket files are
// written alone. File work runs on the engine's I/O pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "vossel/io/io_error.hpp"
#include "vossel/storage/async_rw_lock.hpp"
#include "vossel/mutable_store/mutable_group.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::mutable_store {

using storage::StoreError;
using Result = std::expected<void, StoreError>;

// Makes the bucket match its file unless it is loaded already. The caller
// holds the slot's lock alone. A missing file, or one of 16 to 99 bytes, is an
// empty bucket. A damaged file (bad length, count, sorted index that is no
// permutation in key order, a stored zero value) fails with "corrupt mutable
// store bucket {path}: {why}" when `fail_on_corrupt`; otherwise it is logged,
// deleted and the bucket starts empty. A version from 4 to 65534 fails
// ("Failed to deserialize storage bucket") and the file stays. The bucket
// stays unloaded on every error. A memory-only group's buckets load empty.
asio::awaitable<Result> load_mutable_bucket(MutableGroup& group, std::uint32_t bucket_number,
                                            MutableBucketSlot& slot, bool fail_on_corrupt);

// For a group whose level is not read yet (the caller holds its load lock
// and makes the group loaded next): reads its "level" and, under the count it
// names, the bucket file of `key`, in one trip to the I/O pool instead of one
// for each. Returns the count when the group has a plain marker (nothing
// pending) and the bucket read as empty or whole; the bucket is then loaded
// in its slot. nullopt for anything else (no marker, a pending transition, a
// failed, odd or damaged read): nothing was changed and the usual steps,
// which report or repair those, follow.
asio::awaitable<std::optional<std::uint32_t>> load_level_and_bucket_of_key(MutableGroup& group, const Key32& key);

// Writes `bucket` as a whole file at `path`: in place, or through path +
// ".tmp" that is synced and renamed over `path` (the folder is synced after).
// `durable` also syncs an in-place write. Without `publish` the replace form
// stops once the ".tmp" file is synced (index::publish_bucket_files names
// it). On failure ("writing mutable store bucket") the bucket's dirty flag is
// set again. The caller keeps the bucket unchanged (its slot lock held) until
// this returns.
asio::awaitable<Result> write_mutable_store_bucket(MutableGroup& group, std::uint32_t bucket_number,
                                                   const MutableBucket& bucket, std::filesystem::path path,
                                                   bool durable, bool in_place, bool publish = true);

// Writes bucket `b` under its own name when its dirty flag is set (clearing it
// first). Refused with "Bucket left dirty for the uncommitted fan-out of its
// group" while the group's files do not match its bucket count. The caller
// holds the slot's lock shared.
asio::awaitable<Result> write_dirty_bucket(MutableGroup& group, std::uint32_t b, bool durable, bool in_place);

struct LockedBucket {
  std::uint32_t number = 0;
  MutableBucketSlot* slot = nullptr;
  storage::AsyncRwLock::Guard guard;
};

// The bucket of `key` under its lock (alone when `exclusive`), retried until
// the bucket count did not change while waiting. nullopt when cancelled.
asio::awaitable<std::optional<LockedBucket>> mutable_bucket_for_key(MutableGroup& group, const Key32& key,
                                                                    bool exclusive);

// Creates the group folder unless this store made it or read from it
// already (`folder_known`); a memory-only group has none to make.
asio::awaitable<io::IoResult<void>> make_group_folder(MutableGroup& group);

// Writes "level" with the bucket count for a group that has neither marker
// nor pending level and fewer than 256 buckets (creating its folder): a folder
// with bucket files and no marker reads as 256 buckets. The caller holds the
// commit lock.
asio::awaitable<Result> ensure_group_level_marker(MutableGroup& group);

// Completes a transition recorded in "level.pending"; on success the marker
// takes the pending count. Succeeds at once without a pending level. The
// caller holds the commit lock.
asio::awaitable<Result> roll_forward_pending_level(MutableGroup& group);

// Takes the commit lock and waits until no bucket-file write of the group is
// in flight. nullopt when cancelled.
asio::awaitable<std::optional<storage::AsyncMutex::Guard>> drain_group_writes(MutableGroup& group);

}  // namespace vossel::mutable_store
