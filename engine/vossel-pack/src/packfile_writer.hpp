#pragma once
// Writing reserved payloads into a file-backed packfile through its write
// queue: the first payload queued starts a drain job on the drain pool that
// writes everything queued (adjacent payloads with one vectored write) until
// the queue is empty, and every appender waits for its own payload's turn.
// Each kWritebackStep written starts the writeback of that range
// (packstore.hpp).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/io/buffers.hpp"
#include "vossel/pack/packstore.hpp"
#include "vossel/pack/packstore_append.hpp"

namespace vossel::pack::detail {

// Writes `payload` whole at `offset` of `packfile` (file-backed). A failed
// queued write is tried again alone with write_at_retrying, whose retries and
// error it then reports. When a cancellation ends a wait first, the write
// may still run later and `may_still_land` is set: its range must not be reused.
asio::awaitable<PackResult<void>> write_queued(std::shared_ptr<Packfile> packfile, std::uint64_t offset,
                                               io::SharedBytes payload, bool& may_still_land);

// write_packfile_at's retries. `abandoned` is set when the caller stopped
// waiting for a write still queued on the I/O pool: it runs later all the
// same, so its range must not be reused either.
asio::awaitable<PackResult<void>> write_at_retrying(std::shared_ptr<Packfile> packfile, std::uint64_t offset,
                                                    io::SharedBytes payload, bool& abandoned);

}  // namespace vossel::pack::detail
