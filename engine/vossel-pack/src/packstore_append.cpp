#include "vossel/pack/packstore_append.hpp"

#include <asio/this_coro.hpp>
#include <cstdint>
#include <utility>

#include "vossel/base/cancel_await.hpp"
#include "pack_errors.hpp"
#include "packfile_writer.hpp"
#include "vossel/pack/pack_retry.hpp"
#include "vossel/pack/packfile_sync.hpp"

namespace vossel::pack {

namespace {

using detail::lock_wait_cancelled;
using detail::plain_failure;

// In-memory packfiles grow by at least kMemoryGrowthStep at a time, so a run
// of small payloads does not reallocate per payload.
void append_in_memory(PackfileData& data, const io::Bytes& payload) {
  io::Bytes& buffer = data.buffer;
  if (buffer.capacity() - buffer.size() < payload.size()) buffer.reserve(buffer.size() + payload.size() + kMemoryGrowthStep);
  buffer.insert(buffer.end(), payload.begin(), payload.end());
}

}  // namespace

namespace detail {

asio::awaitable<PackResult<void>> write_at_retrying(std::shared_ptr<Packfile> packfile, std::uint64_t offset,
                                                    io::SharedBytes payload, bool& abandoned) {
  abandoned = false;
  if (!packfile->file) co_return std::unexpected(plain_failure("Packfile held in memory has no file to write"));
  base::RetryState retry = packfile_retry_state();
  for (;;) {
    auto written = co_await packfile->file->write_all_at(payload, offset);
    if (written) co_return PackResult<void>();
    abandoned = written.error().kind == io::IoErrorKind::Cancelled;
    if (!is_retryable_io_error(written.error()) || !co_await base::wait_retry_backoff(retry))
      co_return std::unexpected(detail::io_failure(written.error(), "Failed writing to packstore file"));
    // As a read's: no further write for a caller that cancelled the wait. The
    // failed write has ended, so nothing of it is still to land.
    if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(detail::caller_stopped_waiting("Failed writing to packstore file"));
  }
}

}  // namespace detail

asio::awaitable<PackResult<void>> write_packfile_at(std::shared_ptr<Packfile> packfile, std::uint64_t offset,
                                                    io::SharedBytes payload) {
  bool abandoned = false;
  auto written = co_await detail::write_at_retrying(std::move(packfile), offset, std::move(payload), abandoned);
  co_return written;
}

asio::awaitable<PackResult<PayloadLocation>> append_payload(std::shared_ptr<Packstore> packstore,
                                                           io::SharedBytes payload) {
  if (!payload || payload->empty()) co_return std::unexpected(plain_failure("Failed to store invalid zero sized buffer"));
  const std::uint64_t size = payload->size();
  for (;;) {
    auto view = co_await packfile_read_guard(packstore);
    if (!view) co_return std::unexpected(std::move(view).error());
    auto writable_guard = co_await packstore->writable_lock.lock_shared();
    if (!writable_guard) co_return std::unexpected(lock_wait_cancelled());

    if (packstore->writable.empty()) {
      writable_guard->release();
      view->guard.release();
      // A reset may empty the list before the write locks are had; adding
      // packfiles to an empty list would hide the folder's others, so the
      // list is loaded again first.
      auto ensured = co_await load_packstore(packstore);
      if (!ensured) co_return std::unexpected(std::move(ensured).error());
      continue;
    }

    // A packfile nobody is appending to right now, else a spread choice to wait for.
    std::shared_ptr<Packfile> packfile;
    std::optional<storage::AsyncRwLock::Guard> data_guard;
    for (std::uint32_t id : packstore->writable) {
      auto& candidate = packstore->packfiles[id - 1];
      if ((data_guard = candidate->data_lock.try_lock())) {
        packfile = candidate;
        break;
      }
    }
    if (!packfile) {
      const auto spread = reinterpret_cast<std::uintptr_t>(payload->data()) + size;
      const std::uint32_t id = packstore->writable[spread % packstore->writable.size()];
      packfile = packstore->packfiles[id - 1];
      writable_guard->release();
      data_guard = co_await packfile->data_lock.lock();
      if (!data_guard) co_return std::unexpected(lock_wait_cancelled());
    }
    writable_guard->release();

    const std::uint64_t offset = packfile->data.length;
    if (offset > 0xFFFFFFFFULL) {
      // Offsets are 32-bit: this packfile cannot place another payload.
      data_guard->release();
      view->guard.release();
      co_await stop_packfile_writes(packstore, packfile->id);
      continue;
    }
    packfile->data.length = offset + size;
    packfile->published_length.store(offset + size);
    const bool full = packfile->data.length >= packstore->seal_threshold;

    if (packfile->file) {
      // The reservation stands without the lock, so other payloads can be
      // written into the same file at other offsets meanwhile.
      data_guard->release();
      bool may_still_land = false;
      auto written = co_await detail::write_queued(packfile, offset, payload, may_still_land);
      if (!written) {
        // Bytes still queued may yet be written at `offset`: the range stays
        // reserved so that no later payload is placed under them.
        if (may_still_land) co_return std::unexpected(std::move(written).error());
        auto relock = co_await packfile->data_lock.lock();
        // Only the newest reservation can be taken back; an earlier one
        // leaves a hole that no entry points to.
        if (relock && packfile->data.length == offset + size) {
          packfile->data.length = offset;
          packfile->published_length.store(offset);
        }
        co_return std::unexpected(std::move(written).error());
      }
      packfile->needs_sync.store(true);
    } else {
      append_in_memory(packfile->data, *payload);
      packfile->needs_sync.store(true);
      data_guard->release();
    }
    view->guard.release();
    if (full) co_await stop_packfile_writes(packstore, packfile->id);
    co_return PayloadLocation{packfile->id, static_cast<std::uint32_t>(offset)};
  }
}

}  // namespace vossel::pack
