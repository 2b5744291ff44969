#pragma once
// The packstore operations only compaction uses: measuring, taking packfiles
// out of the writable list and putting them back, truncating an emptied
// packfile and dropping empty packfiles at the end of the list.
//
// Locks follow the packstore's order (vossel/pack/packstore.hpp): the
// packfile-list write lock before the writable-list write lock, then one
// packfile's data lock. None of these may be called with a bucket lock held.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "vossel/pack/packstore_load.hpp"

namespace vossel::store {

// Packfiles a packstore keeps even when they are empty.
inline constexpr std::size_t kMinimumPackfiles = 1;

// Sum of the packfile lengths, each read under its own data lock (loading
// the packstore first when needed).
asio::awaitable<pack::PackResult<std::uint64_t>> measure_packstore_size(std::shared_ptr<pack::Packstore> packstore);

// Each packfile's length in id order; "Packfile sizes need a packstore on
// disk" for a packstore kept in memory.
asio::awaitable<pack::PackResult<std::vector<std::uint64_t>>> read_packfile_sizes(
    std::shared_ptr<pack::Packstore> packstore);

// Removes every element equal to one of `ids`, keeping the order of the rest.
void withdraw_writable_packfiles(std::vector<std::uint32_t>& writable, const std::vector<std::uint32_t>& ids);
// Inserts `id` before the first larger element unless it is present.
void insert_writable_packfile(std::vector<std::uint32_t>& writable, std::uint32_t id);

// Stops appends to `candidates` (under both list write locks) and opens new
// packfiles so appends keep a destination. Returns each candidate's length
// when it was withdrawn. "Stopping writes needs a packstore on disk" in
// memory; "Invalid packfile" for an id that names no packfile (nothing is
// withdrawn then). When no new packfile can be opened the writable list is
// left as it was and that failure returned. The caller must not hold any
// packstore lock.
asio::awaitable<pack::PackResult<std::vector<std::uint64_t>>> stop_candidate_writes(
    std::shared_ptr<pack::Packstore> packstore, std::vector<std::uint32_t> candidates);

// Offers `ids` back to the writable list: an existing packfile below the seal
// threshold whose sync never failed and that is not sealed. Then drops
// trailing empty packfiles and refills the writable list (a failure of the
// refill is dropped).
asio::awaitable<void> readmit_packfiles(std::shared_ptr<pack::Packstore> packstore, std::vector<std::uint32_t> ids);

// Both list write locks held: while the list is longer than
// kMinimumPackfiles and its last packfile is empty, drops it from both lists
// and removes its file (a failed removal is ignored).
asio::awaitable<void> discard_trailing_packfiles(std::shared_ptr<pack::Packstore> packstore);

// Truncates packfile `id` to zero bytes and syncs it. Refuses a packfile that
// is still writable ("Cannot truncate a writeable packfile"), id 0 or one past
// the list ("Invalid packfile"), and a packstore in memory. A failed sync is
// returned ("Failed syncing truncated packstore file") and marks the packfile
// as failed. Afterwards trailing empty packfiles are dropped; the packfile,
// when it still exists, is unsealed and takes appends again.
asio::awaitable<pack::PackResult<void>> truncate_compacted_packfile(std::shared_ptr<pack::Packstore> packstore,
                                                                    std::uint32_t id);

}  // namespace vossel::store
