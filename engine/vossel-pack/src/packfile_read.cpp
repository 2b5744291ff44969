#include "vossel/pack/packfile_read.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>

#include "vossel/base/cancel_await.hpp"
#include "pack_errors.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/pack/pack_retry.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::pack {

namespace {

constexpr std::uint32_t kCachedReadsPerYield = 16;

// A read that never waits never lets other work of this thread run: a loop
// of cached reads yields now and then, as the pool would have made it do.
// Deferred, not posted: the read goes behind the work already queued without
// waking an idle thread to take it.
asio::awaitable<void> yield_now_and_then() {
  thread_local std::uint32_t reads_without_yield = 0;
  if (++reads_without_yield < kCachedReadsPerYield) co_return;
  reads_without_yield = 0;
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::defer(executor, asio::use_awaitable);
}

// One positional read into a buffer the caller will own. Bytes the page
// cache holds are read on this thread: a round trip through the I/O pool
// wakes two threads, which costs more than copying a cached payload.
asio::awaitable<io::IoResult<io::Bytes>> read_owned_at(const io::IoFile& file, std::uint32_t size,
                                                        std::uint64_t offset) {
  const auto& fd = file.descriptor();
  const auto& driver = file.driver();
  if (!fd || !driver) co_return std::unexpected(io::IoError::from_errno(EBADF));
  // A kept buffer: a fresh one per payload costs page faults and zeroing
  // for bytes the read overwrites at once.
  io::Bytes bytes = size <= kPayloadBufferCapacity ? take_payload_buffer(size) : io::Bytes(size);
  auto cached = driver->read_cached_at(fd->get(), bytes, offset);
  const std::size_t done = cached ? *cached : 0;
  if (done == size) {
    co_await yield_now_and_then();
    co_return bytes;
  }
  // The job owns the buffer: it may still run after its caller stopped waiting.
  std::move_only_function<io::IoResult<io::Bytes>()> job = [fd, driver, done, offset,
                                                           bytes = std::move(bytes)]() mutable -> io::IoResult<io::Bytes> {
    auto read = driver->read_into_at(fd->get(), std::span(bytes).subspan(done), offset + done);
    if (!read) {
      give_back_payload_buffer(std::move(bytes));
      return std::unexpected(std::move(read).error());
    }
    return std::move(bytes);
  };
  auto pool = base::io_pool();
  auto out = co_await base::run_syscall<io::IoResult<io::Bytes>>(*pool, std::move(job));
  if (!out)
    co_return std::unexpected(
        io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
  co_return std::move(*out);
}

// As read_owned_at, into memory the caller holds until the read ends; what
// the page cache did not hold is read on the I/O pool, after the cached part.
// Only the caller knows whether its memory is fresh, so mapping its pages
// ahead of the copy is left to it.
asio::awaitable<io::IoResult<std::size_t>> read_into_at(const io::IoFile& file, std::span<std::uint8_t> into,
                                                        std::uint64_t offset) {
  const auto& fd = file.descriptor();
  const auto& driver = file.driver();
  if (!fd || !driver) co_return std::unexpected(io::IoError::from_errno(EBADF));
  auto cached = driver->read_cached_at(fd->get(), into, offset);
  const std::size_t done = cached ? *cached : 0;
  if (done == into.size()) {
    co_await yield_now_and_then();
    co_return done;
  }
  std::move_only_function<io::IoResult<std::size_t>()> job = [fd, driver, rest = into.subspan(done),
                                                              at = offset + done]() -> io::IoResult<std::size_t> {
    auto read = driver->read_into_at(fd->get(), rest, at);
    if (!read) return std::unexpected(std::move(read).error());
    return rest.size();
  };
  // Not cancellable: an abandoned read would go on writing into memory its
  // caller may already have freed. One pread is the most it waits for.
  auto pool = base::io_pool();
  auto out = co_await base::async_run_syscall<io::IoResult<std::size_t>>(
      *pool, std::move(job), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (out.failure) std::rethrow_exception(out.failure);
  if (!out.value)
    co_return std::unexpected(
        io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
  if (!*out.value) co_return std::unexpected(std::move(*out.value).error());
  co_return into.size();
}

// Reads `size_payload` bytes at `pack_offset` of packfile `pack_file` with
// `read_file` (file-backed) or `copy_range` (in memory); `file_failure` is the
// context put on a failed file read.
template <class T, class ReadFile, class CopyRange>
asio::awaitable<PackResult<T>> read_payload(std::shared_ptr<Packstore> packstore, std::uint32_t pack_file,
                                            std::uint32_t pack_offset, std::uint32_t size_payload,
                                            ReadFile read_file, CopyRange copy_range, const char* file_failure) {
  if (pack_file == 0) co_return std::unexpected(detail::plain_failure("Invalid packfile"));
  auto view = co_await packfile_read_guard(packstore);
  if (!view) co_return std::unexpected(std::move(view).error());
  const auto& packfiles = view->packfiles();
  if (pack_file - 1 >= packfiles.size()) co_return std::unexpected(detail::plain_failure("Invalid packfile"));
  std::shared_ptr<Packfile> packfile = packfiles[pack_file - 1];
  if (packfile->id != pack_file) co_return std::unexpected(detail::plain_failure("Packfile ID mismatch index"));

  const std::uint64_t end = std::uint64_t{pack_offset} + size_payload;
  if (!packfile->file) {
    auto data_guard = co_await packfile->data_lock.lock_shared();
    if (!data_guard) co_return std::unexpected(detail::lock_wait_cancelled());
    const io::Bytes& buffer = packfile->data.buffer;
    if (end > buffer.size())
      co_return std::unexpected(detail::plain_failure("Failed reading from packstore buffer, boundary violation"));
    co_return copy_range(buffer.begin() + pack_offset, buffer.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // The range comes from an index entry, which may be damaged: a length past
  // every reservation would otherwise have its buffer (up to 4 GiB) allocated
  // and zeroed before the read comes up short. The caller's-memory form
  // makes no buffer.
  if (!std::is_same_v<T, std::size_t> && end > packfile->published_length.load())
    co_return std::unexpected(detail::io_failure(
        io::IoError::fixed(io::IoErrorKind::UnexpectedEof, "file ended before the requested read length"),
        file_failure));

  base::RetryState retry = packfile_retry_state();
  for (;;) {
    auto bytes = co_await read_file(*packfile->file, size_payload, pack_offset);
    if (bytes) co_return std::move(*bytes);
    if (!is_retryable_io_error(bytes.error()) || !co_await base::wait_retry_backoff(retry))
      co_return std::unexpected(detail::io_failure(bytes.error(), file_failure));
    // A cancelled wait reads as a finished one; the caller that cancelled it
    // must get no further read, nor a throw from the next co_await.
    if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(detail::caller_stopped_waiting(file_failure));
  }
}

}  // namespace

asio::awaitable<PackResult<io::SharedBytes>> read_packfile_payload(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::uint32_t size_payload) {
  if (size_payload == 0) co_return std::make_shared<const io::Bytes>();
  auto read_file = [](const io::IoFile& file, std::uint32_t size,
                      std::uint64_t offset) -> asio::awaitable<io::IoResult<io::SharedBytes>> {
    auto reading = read_owned_at(file, size, offset);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return std::make_shared<const io::Bytes>(std::move(*read));
  };
  auto copy_range = [](io::Bytes::const_iterator from, io::Bytes::const_iterator to) {
    return std::make_shared<const io::Bytes>(from, to);
  };
  auto read = co_await read_payload<io::SharedBytes>(std::move(packstore), pack_file, pack_offset, size_payload,
                                                     read_file, copy_range, "Failed reading from packstore file");
  co_return read;
}

asio::awaitable<PackResult<io::Bytes>> read_packfile_payload_owned(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::uint32_t size_payload) {
  if (size_payload == 0) co_return io::Bytes();
  auto read_file = [](const io::IoFile& file, std::uint32_t size,
                      std::uint64_t offset) -> asio::awaitable<io::IoResult<io::Bytes>> {
    return read_owned_at(file, size, offset);
  };
  auto copy_range = [](io::Bytes::const_iterator from, io::Bytes::const_iterator to) { return io::Bytes(from, to); };
  auto read = co_await read_payload<io::Bytes>(std::move(packstore), pack_file, pack_offset, size_payload, read_file,
                                               copy_range, "Failed reading from packstore file");
  co_return read;
}

asio::awaitable<PackResult<std::size_t>> read_packfile_payload_into(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  if (into.size() > UINT32_MAX) co_return std::unexpected(detail::plain_failure("Invalid payload length"));
  auto read_file = [into](const io::IoFile& file, std::uint32_t,
                          std::uint64_t offset) -> asio::awaitable<io::IoResult<std::size_t>> {
    return read_into_at(file, into, offset);
  };
  auto copy_range = [into](io::Bytes::const_iterator from, io::Bytes::const_iterator to) {
    std::copy(from, to, into.begin());
    return into.size();
  };
  auto read = co_await read_payload<std::size_t>(std::move(packstore), pack_file, pack_offset,
                                                 static_cast<std::uint32_t>(into.size()), read_file, copy_range,
                                                 "Failed reading from packstore file into caller buffer");
  co_return read;
}

}  // namespace vossel::pack
