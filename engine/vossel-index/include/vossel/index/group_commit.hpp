#pragma once
// Making a group's in-memory changes durable: the group commit (with its
// fan-out to more buckets and the crash-safe switch of level), the flush of
// one bucket in place, and the immediate persistence of an obliteration.

#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "vossel/index/group.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::index {

// Commits the group. The caller holds its commit lock. Rolls an interrupted
// commit forward first, fans the group out when its fullest dirty bucket
// holds more than the threshold, syncs the packfiles first when `sync`, then
// writes the marked buckets: in place when the level does not change (or the
// store is format 4), else as ".new" files switched in through
// "level.pending"; a group with nothing on disk writes "level" first and
// then its buckets through ".tmp" files, with no switch. A commit that syncs,
// keeps the level and writes through ".tmp" files writes them while the
// packfiles sync and renames them into place once both are durable. Returns
// the first error; buckets not written keep their marks, so the next commit
// retries them.
asio::awaitable<std::expected<void, StoreError>> commit_group(Group& group, bool sync, bool in_place);

// Creates the group's folder and its parents for a commit that writes files
// into it ("Failed to create group directory for fan-out commit"). A
// memory-only group has none and succeeds.
asio::awaitable<std::expected<void, StoreError>> create_commit_group_directory(Group& group);

// Writes bucket `b` to its file when a mark is set (clearing both marks
// first; a failed write sets the mark again). The caller holds the group's
// commit lock (so a store flush can wait for a write whose marks are already
// clear) and the slot's lock. Refuses while the group has an uncommitted
// fan-out ("Bucket left dirty for the uncommitted fan-out of its group"),
// leaving the marks.
asio::awaitable<std::expected<void, StoreError>> flush_bucket(Group& group, std::uint32_t b, bool sync,
                                                              bool in_place);

// One bucket step of a store flush: under the commit lock, makes sure the
// group has a level marker (a failure is logged and the bucket left marked),
// then flushes the bucket through its ".tmp" file.
asio::awaitable<std::expected<void, StoreError>> flush_bucket_task(Group& group, std::uint32_t b, bool sync);

// Makes an obliteration already applied in memory durable at once (synced,
// through ".tmp" files): the whole group is committed when it has an
// uncommitted fan-out, otherwise the entry's bucket is flushed after the level
// marker is ensured.
asio::awaitable<std::expected<void, StoreError>> persist_obliteration(Group& group, const storage::Address& address);

}  // namespace vossel::index
