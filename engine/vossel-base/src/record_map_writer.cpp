/*
 * Saves a record map by replacing its whole file, and loads it back. A save writes a temporary
 * file beside the target, optionally syncs it, closes it and renames it over the target, so the
 * target name does not show a half-written file. Saving and loading share one routine that turns a
 * stream position into memory segments, which lets both resume after a short transfer. The
 * coroutine versions run the same blocking functions on the syscall pool.
 */
#include "vossel/base/record_map_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vossel/base/open_retrying.hpp"
#include "vossel/base/path_nul.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/base/unique_fd.hpp"

namespace vossel::base {
namespace {

using WriteResult = std::expected<void, RecordMapError>;
using ReadResult = std::expected<RecordFile, RecordMapError>;

std::unexpected<RecordMapError> os_error(int e) { return std::unexpected(RecordMapError::from_errno(e)); }

// The header and the entries as one byte stream, from byte `from`, as iovecs.
std::vector<iovec> stream_segments(const RecordFileHeader& header, const RecordEntries& entries, std::uint64_t from) {
  std::vector<iovec> segments;
  // With an 8-byte header, from = 3 gives the last 5 header bytes and then the entries; from = 20
  // skips the header and 12 bytes of entries.
  std::uint64_t skip = from;
  if (skip < header.size()) {
    // iovec has no const pointer. Writing only reads through it, while loading fills its own
    // header through it.
    segments.push_back(iovec{const_cast<std::uint8_t*>(header.data()) + skip, header.size() - skip});
    skip = 0;
  } else {
    skip -= header.size();
  }
  entries.append_segments(segments, skip, kMaxIoSegments);
  return segments;
}

WriteResult write_all(int fd, const RecordFileHeader& header, const RecordEntries& entries,
                      const RecordFileSyscalls& calls) {
  const std::uint64_t total = header.size() + entries.byte_size();
  std::uint64_t written = 0;
  while (written < total) {
    // Rebuilt each round because a write may stop anywhere, even inside an entry.
    const std::vector<iovec> segments = stream_segments(header, entries, written);
    const ssize_t n =
        calls.pwritev(fd, segments.data(), static_cast<int>(segments.size()), static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Without this exit, a call that writes nothing and reports no error would repeat forever.
    if (n == 0) return std::unexpected(RecordMapError{RecordMapErrorKind::WriteZero, 0, 0});
    written += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Syncing the folder is what makes the rename itself durable. Failures are ignored, as the new
// file is already in place by then.
void sync_folder(const std::filesystem::path& file, const RecordFileSyscalls& calls) {
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int fd = open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  calls.fsync(fd);
  ::close(fd);
}

}  // namespace

WriteResult write_record_file(const RecordFileWrite& job, const RecordEntries& entries,
                              const RecordFileSyscalls& calls) {
  std::filesystem::path temp = job.temp_path;
  if (temp.empty()) temp = std::filesystem::path(job.final_path.native() + ".tmp");
  if (path_has_nul(temp) || path_has_nul(job.final_path)) {
    return std::unexpected(RecordMapError{RecordMapErrorKind::PathHasNul, 0, 0});
  }
  if (temp == job.final_path) return std::unexpected(RecordMapError{RecordMapErrorKind::TempIsTarget, 0, 0});
  // rename replaces the target in one step only within one file system, hence the same-folder
  // rule. Paths are compared as written, without resolving links or dots.
  if (temp.parent_path() != job.final_path.parent_path()) {
    return std::unexpected(RecordMapError{RecordMapErrorKind::TempNotBesideTarget, 0, 0});
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (job.options.exclusive ? O_EXCL : O_TRUNC);
  base::UniqueFd file(open_retrying(temp.c_str(), flags, job.options.mode));
  // Returning here leaves the temporary path alone: with O_EXCL it may be an existing file that
  // this call did not create.
  if (file.get() < 0) return os_error(errno);

  WriteResult result = write_all(file.get(), job.header, entries, calls);
  // Synced before the rename, so that after a crash the target name does not lead to data that
  // never reached the disk.
  if (result && job.sync_file && calls.fsync(file.get()) != 0) result = os_error(errno);
  if (result) {
    // A close can report a write the file system deferred; the file is not
    // trusted to replace the target then.
    if (calls.close(file.release()) != 0) result = os_error(errno);
    if (result && calls.rename(temp.c_str(), job.final_path.c_str()) != 0) result = os_error(errno);
  }
  if (!result) {
    // Closes the descriptor if a write or sync failed; after a failed close or rename it has
    // already been released.
    file.reset();
    ::unlink(temp.c_str());  // best effort: the error to report is the first one
    return result;
  }
  if (job.sync_directory) sync_folder(job.final_path, calls);
  return {};
}

ReadResult read_record_file(const std::filesystem::path& path) {
  if (path_has_nul(path)) return std::unexpected(RecordMapError{RecordMapErrorKind::PathHasNul, 0, 0});
  base::UniqueFd file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (file.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size < kRecordFileHeaderBytes || (size - kRecordFileHeaderBytes) % sizeof(RecordEntry) != 0) {
    return std::unexpected(RecordMapError{RecordMapErrorKind::BadLength, 0, size});
  }
  RecordFile out;
  RecordEntries entries = RecordEntries::with_length((size - kRecordFileHeaderBytes) / sizeof(RecordEntry));
  std::uint64_t done = 0;
  // The size was fixed by fstat: a file that shrinks meanwhile ends as EndedEarly, and bytes added
  // later are not read.
  while (done < size) {
    const std::vector<iovec> segments = stream_segments(out.header, entries, done);
    const ssize_t n = ::preadv(file.get(), segments.data(), static_cast<int>(segments.size()), static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(RecordMapError{RecordMapErrorKind::EndedEarly, 0, 0});
    done += static_cast<std::uint64_t>(n);
  }
  // find relies on rising keys, so this check must pass before the map is built.
  if (auto ok = check_record_entries(entries); !ok) return std::unexpected(ok.error());
  out.map = RecordMap::from_sorted_entries(std::move(entries));
  return out;
}

namespace {

// Runs `job` on the syscall pool; the wait is not cancellable because the
// jobs work on memory that the awaiting caller owns.
template <class R>
asio::awaitable<R> run_on_pool(typename SyscallTask<R>::Operation job) {
  // Holding the shared pointer in the coroutine keeps the pool alive across the await.
  const std::shared_ptr<SyscallPool> pool = io_pool();
  auto out = co_await async_run_syscall<R>(
      *pool, std::move(job), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // An exception that escaped the job is the caller's to see, not a crash.
  if (out.failure) std::rethrow_exception(out.failure);
  if (!out.value) growvec_detail::fatal("a record file job ended without a result");
  co_return std::move(*out.value);
}

}  // namespace

// entries is captured by reference, not copied: the caller must keep it alive and unchanged until
// the await ends. job is moved into the operation.
asio::awaitable<WriteResult> write_file(RecordFileWrite job, const RecordEntries& entries) {
  typename SyscallTask<WriteResult>::Operation op = [job = std::move(job), &entries]() {
    return write_record_file(job, entries);
  };
  co_return co_await run_on_pool<WriteResult>(std::move(op));
}

asio::awaitable<ReadResult> read_file(std::filesystem::path path) {
  // The operation owns the path, so the caller has nothing to keep alive.
  typename SyscallTask<ReadResult>::Operation op = [path = std::move(path)]() { return read_record_file(path); };
  co_return co_await run_on_pool<ReadResult>(std::move(op));
}

}  // namespace vossel::base
