#pragma once
// Making packfiles durable, and withdrawing packfiles from appends.
//
// A packfile goes from writable to withdrawn (out of `writable`) to sealed
// (after a successful sync). A failed sync marks it for good: its data counts
// as not durable and every later sync of it fails fast.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "vossel/pack/packstore_load.hpp"

namespace vossel::pack {

// Flushes the packfile to stable storage when it was written since its last
// successful sync (no I/O otherwise, nor for an in-memory packfile). Fails
// with "Packstore file failed an earlier sync" once a sync of it has failed.
asio::awaitable<PackResult<void>> sync_packfile(std::shared_ptr<Packfile> packfile);

// Syncs every loaded packfile concurrently (applying pending marks first by a
// load). Packfiles whose sync failed are withdrawn from appends; any failure
// gives "Failed syncing packfiles" around one failed sync's error. The caller
// must not hold `packfiles_lock`.
asio::awaitable<PackResult<void>> sync_packfiles(std::shared_ptr<Packstore> packstore);

// Withdraws packfile `id` from appends (the next id takes over when the
// writable target is no longer met) and, when it was writable, starts a
// detached task on the caller's executor that syncs it and then marks it
// sealed, unless a reload replaced its record meanwhile. Never fails. The
// caller must not hold `packfiles_lock`.
asio::awaitable<void> stop_packfile_writes(std::shared_ptr<Packstore> packstore, std::uint32_t id);

// stop_packfile_writes for each id, in order.
asio::awaitable<void> stop_writes_for_ids(std::shared_ptr<Packstore> packstore, std::vector<std::uint32_t> ids);

}  // namespace vossel::pack
