#pragma once
// An open file of the I/O driver. Every operation names its offset, so
// concurrent reads and writes on one IoFile do not disturb each other. Each
// operation keeps its own reference to the descriptor, so releasing the IoFile
// while one runs closes the descriptor only after it has finished.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vossel/io/buffers.hpp"
#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::io {

// The most flushes to stable storage that run at once (sync below and the
// synced whole-file writes of io_driver.hpp), on threads of their own beside
// the I/O pool's.
inline constexpr std::size_t kSyncPoolThreads = 128;

// A shared reference to the I/O backend; cheap to copy.
using IoDriver = std::shared_ptr<const PsyncBackend>;

// The driver of the process-wide backend slot (io_backend.hpp).
IoDriver default_io_driver();

class IoFile {
 public:
  IoFile(SharedFd fd, IoDriver driver) : fd_(std::move(fd)), driver_(std::move(driver)) {}

  // Exactly `length` bytes from `offset`; a range past the end of the file
  // fails ("file ended before the requested read length"). Length 0 reads nothing.
  asio::awaitable<IoResult<SharedBytes>> read_exact_at(std::size_t length, std::uint64_t offset) const;

  // Fills every byte of `buffer` (header, then each array's `length` bytes)
  // from `offset` with vectored reads; returns the filled buffer.
  asio::awaitable<IoResult<SegmentedBuffer>> read_exact_at(SegmentedBuffer buffer, std::uint64_t offset) const;

  asio::awaitable<IoResult<void>> write_all_at(Bytes bytes, std::uint64_t offset) const;
  asio::awaitable<IoResult<void>> write_all_at(SharedBytes bytes, std::uint64_t offset) const;

  asio::awaitable<IoResult<FileMetadata>> metadata() const;
  // Truncates or extends; an interrupted call is retried.
  asio::awaitable<IoResult<void>> set_len(std::uint64_t length) const;
  // As set_len, then reserves the blocks of all `length` bytes where the file
  // system can (a refused reservation leaves the file as set_len made it).
  asio::awaitable<IoResult<void>> set_len_reserved(std::uint64_t length) const;
  // Flushes to stable storage; both forms use the full flush here. Runs on
  // the sync pool (kSyncPoolThreads), not on the I/O pool.
  asio::awaitable<IoResult<void>> sync(bool data_only = false) const;
  // PsyncBackend::end_written_file in one job: on the sync pool when it
  // flushes, else on the I/O pool.
  asio::awaitable<IoResult<PsyncBackend::WrittenFileEnd>> end_writing(std::optional<bool> executable, bool sync) const;

  const SharedFd& descriptor() const { return fd_; }
  const IoDriver& driver() const { return driver_; }

 private:
  SharedFd fd_;
  IoDriver driver_;
};

}  // namespace vossel::io
