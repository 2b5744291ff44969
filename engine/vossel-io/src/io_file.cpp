/*
 * Runs the operations of an open file on the pools. Each method copies the shared descriptor and
 * the driver into its job, so the descriptor stays open until the job ends, even if the IoFile is
 * destroyed meanwhile. Plain transfers use run_job, while flushes go to a separate pool with its
 * own thread limit.
 */
#include "vossel/io/io_file.hpp"

#include <atomic>
#include <string>

#include "buffer_recycler.hpp"
#include "syscall_job.hpp"

namespace vossel::io {

using detail::run_job;

namespace detail {

base::SyscallPool& sync_pool() {
  // Never destroyed: detached workers may still hold it while the process exits.
  static auto* pool = new std::shared_ptr<base::SyscallPool>([] {
    base::SyscallPoolOptions options;
    options.thread_limit = kSyncPoolThreads;
    options.name_source = [] {
      // Numbers the threads from "vossel-sync-0" on. Relaxed order is enough, as only distinct
      // numbers matter.
      static std::atomic<std::uint64_t> counter{0};
      return "vossel-sync-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    };
    // A flush needs little stack.
    options.stack_size = 256 * 1024;
    return base::SyscallPool::create(std::move(options));
  }());
  return **pool;
}

}  // namespace detail

namespace {

// Free coroutines take their state by value: the IoFile that started them may
// be gone before they first run.
asio::awaitable<IoResult<SharedBytes>> read_exact(SharedFd fd, IoDriver driver, std::size_t length,
                                                  std::uint64_t offset) {
  // Nothing to read, so the answer is ready without a pool thread, and the offset is not checked.
  if (length == 0) return detail::ready<SharedBytes>(std::make_shared<const Bytes>());
  return run_job<SharedBytes>([fd, driver, length, offset]() -> IoResult<SharedBytes> {
    auto r = driver->read_exact_at(fd->get(), length, offset, detail::take_buffer);
    if (!r) return std::unexpected(r.error());
    return detail::share_recycled(std::move(*r));
  });
}

// What one vectored read hands back: the buffer itself and the number of bytes it gained.
struct VectoredStep {
  SegmentedBuffer buffer;
  std::size_t count = 0;
};

asio::awaitable<IoResult<SegmentedBuffer>> read_exact_segments(SharedFd fd, IoDriver driver,
                                                               SegmentedBuffer buffer, std::uint64_t offset) {
  // Read before the loop moves the buffer away. A total of 0 skips the loop and returns the buffer
  // as it came.
  const std::size_t total = buffer.total();
  std::size_t filled = 0;
  // One syscall task per vectored call; the buffer travels into the task and back.
  while (filled < total) {
    std::move_only_function<IoResult<VectoredStep>()> job =
        [fd, driver, buffer = std::move(buffer), filled, offset]() mutable -> IoResult<VectoredStep> {
      // A call may deliver less than asked. With 10 bytes wanted at offset 100 and 6 delivered,
      // the next call continues at 106 with `filled` at 6.
      auto n = driver->read_vectored_at(fd->get(), buffer, filled, offset + filled);
      if (!n) return std::unexpected(n.error());
      return VectoredStep{std::move(buffer), *n};
    };
    auto step = co_await run_job<VectoredStep>(std::move(job));
    if (!step) co_return std::unexpected(step.error());
    // Zero bytes before the total is reached means end of file; without this check the loop would
    // never finish.
    if (step->count == 0)
      co_return std::unexpected(
          IoError::fixed(IoErrorKind::UnexpectedEof, "file ended before the requested read length"));
    buffer = std::move(step->buffer);
    filled += step->count;
  }
  co_return std::move(buffer);
}

asio::awaitable<IoResult<void>> write_all(SharedFd fd, IoDriver driver, SharedBytes bytes, std::uint64_t offset) {
  return run_job<void>([fd, driver, bytes = std::move(bytes), offset] {
    return driver->write_all_at(fd->get(), *bytes, offset);
  });
}

}  // namespace

asio::awaitable<IoResult<SharedBytes>> IoFile::read_exact_at(std::size_t length, std::uint64_t offset) const {
  return read_exact(fd_, driver_, length, offset);
}

asio::awaitable<IoResult<SegmentedBuffer>> IoFile::read_exact_at(SegmentedBuffer buffer, std::uint64_t offset) const {
  return read_exact_segments(fd_, driver_, std::move(buffer), offset);
}

asio::awaitable<IoResult<void>> IoFile::write_all_at(Bytes bytes, std::uint64_t offset) const {
  // Moving the bytes into shared ownership avoids a copy and keeps them alive until the write
  // ends.
  return write_all(fd_, driver_, std::make_shared<const Bytes>(std::move(bytes)), offset);
}

asio::awaitable<IoResult<void>> IoFile::write_all_at(SharedBytes bytes, std::uint64_t offset) const {
  // write_all dereferences the pointer, so null becomes an empty write.
  if (!bytes) bytes = std::make_shared<const Bytes>();
  return write_all(fd_, driver_, std::move(bytes), offset);
}

asio::awaitable<IoResult<FileMetadata>> IoFile::metadata() const {
  return run_job<FileMetadata>([fd = fd_, driver = driver_] { return driver->fd_metadata(fd->get()); });
}

asio::awaitable<IoResult<void>> IoFile::set_len(std::uint64_t length) const {
  return run_job<void>([fd = fd_, driver = driver_, length] { return driver->set_len(fd->get(), length); });
}

asio::awaitable<IoResult<void>> IoFile::set_len_reserved(std::uint64_t length) const {
  return run_job<void>([fd = fd_, driver = driver_, length]() -> IoResult<void> {
    // Only the length decides the outcome; the reservation after it is an attempt whose failure is
    // ignored.
    auto set = driver->set_len(fd->get(), length);
    if (!set) return set;
    (void)driver->reserve(fd->get(), length);
    return {};
  });
}

asio::awaitable<IoResult<void>> IoFile::sync(bool) const {
  // The flag is ignored: both values ask for the same full flush.
  return detail::run_sync_job<void>([fd = fd_, driver = driver_] { return driver->sync(fd->get()); });
}

asio::awaitable<IoResult<PsyncBackend::WrittenFileEnd>> IoFile::end_writing(std::optional<bool> executable,
                                                                           bool sync) const {
  using End = PsyncBackend::WrittenFileEnd;
  // Errors about the file travel inside End, next to a flag that is true only when the flush
  // failed. The lambda itself never returns the outer error, so callers must check both levels.
  std::move_only_function<IoResult<End>()> job = [fd = fd_, driver = driver_, executable, sync]() -> IoResult<End> {
    return driver->end_written_file(fd->get(), executable, sync);
  };
  if (sync) return detail::run_sync_job<End>(std::move(job));
  return run_job<End>(std::move(job));
}

}  // namespace vossel::io
