/*
 * Offers the blocking backend calls as awaitables. Nearly every function copies its arguments into
 * a job, and run_job or run_sync_job carries it to a pool and brings the result back to the
 * awaiting coroutine. The driver is captured as well, so the job has its own handle on the
 * backend. Jobs asked to sync go to the sync pool, which keeps slow flushes from occupying the
 * threads that serve ordinary calls. Whole-file writes above the size limit are refused before any
 * job is made.
 */
#include "vossel/io/io_driver.hpp"

#include "buffer_recycler.hpp"
#include "syscall_job.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::io {

using detail::run_job;

namespace {

// A job that ends with a flush to stable storage spends most of its time
// waiting for the device: it runs on the sync pool.
template <class T>
asio::awaitable<IoResult<T>> run_job_syncing(bool sync, std::move_only_function<IoResult<T>()> job) {
  if (sync) return detail::run_sync_job<T>(std::move(job));
  return run_job<T>(std::move(job));
}

}  // namespace

asio::awaitable<IoResult<IoFile>> io_driver_open(IoDriver driver, std::filesystem::path path,
                                                 FileOpenOptions options) {
  return run_job<IoFile>([driver, p = path.native(), options]() -> IoResult<IoFile> {
    auto fd = driver->open(p, options);
    if (!fd) return std::unexpected(fd.error());
    // The file takes the driver along, so its later reads and writes go through the backend that
    // opened it.
    return IoFile(std::move(*fd), driver);
  });
}

asio::awaitable<IoResult<IoFile>> io_driver_open_reserved(IoDriver driver, std::filesystem::path path,
                                                          FileOpenOptions options, std::uint64_t length) {
  return run_job<IoFile>([driver, p = path.native(), options, length]() -> IoResult<IoFile> {
    auto fd = driver->open(p, options);
    if (!fd) return std::unexpected(fd.error());
    // The length must be set before the reservation. If this fails, the descriptor is dropped and
    // the error returned, but a file that the open created stays on disk.
    auto set = driver->set_len((*fd)->get(), length);
    if (!set) return std::unexpected(set.error());
    (void)driver->reserve((*fd)->get(), length);  // a refused reservation leaves the length set
    return IoFile(std::move(*fd), driver);
  });
}

asio::awaitable<IoResult<OpenedWithHead>> io_driver_open_and_read_head(IoDriver driver, std::filesystem::path path,
                                                                       FileOpenOptions options,
                                                                       std::uint64_t limit) {
  return run_job<OpenedWithHead>([driver, p = path.native(), options, limit]() -> IoResult<OpenedWithHead> {
    // Opening, examining and reading the head share one job, which saves trips to the pool. The
    // head is the smaller of file size and limit: with a limit of 4096, a 100-byte file gives 100
    // bytes and a 10000-byte file gives 4096.
    auto r = driver->open_and_read_head(p, options, limit);
    if (!r) return std::unexpected(r.error());
    return OpenedWithHead{IoFile(std::move(r->fd), driver), r->metadata,
                          std::make_shared<const Bytes>(std::move(r->head))};
  });
}

asio::awaitable<IoResult<void>> io_driver_write_buffers(IoDriver driver, std::filesystem::path path,
                                                        FileOpenOptions options, WriteBuffers buffers, bool sync,
                                                        WritePlacement placement) {
  // `sync` is used twice, to pick the pool here and again in the backend, where it decides on the
  // flush of an in-place write and of the parent folder. A write through a temporary file flushes
  // its content in either case.
  return run_job_syncing<void>(
      sync, [driver, p = path.native(), options, buffers = std::move(buffers), sync, placement = std::move(placement)] {
        return driver->write_buffers(p, options, buffers, sync, placement);
      });
}

asio::awaitable<IoResult<SharedBytes>> io_driver_read_whole_file(IoDriver driver, std::filesystem::path path) {
  return run_job<SharedBytes>([driver, p = path.native()]() -> IoResult<SharedBytes> {
    // Storage recycled from earlier reads is already mapped.
    auto r = driver->read_whole_file(p, detail::take_buffer);
    if (!r) return std::unexpected(r.error());
    return detail::share_recycled(std::move(*r));
  });
}

// Reads all files in one job, one after another. The results match the paths in number and order,
// and a failure fills only its own place: if the second of three files is missing, the answer is
// bytes, error, bytes.
asio::awaitable<std::vector<IoResult<SharedBytes>>> io_driver_read_whole_files(IoDriver driver,
                                                                               std::vector<std::filesystem::path> paths) {
  using Results = std::vector<IoResult<SharedBytes>>;
  // Taken before the paths move into the job; the cancelled case below still needs the number.
  const std::size_t count = paths.size();
  std::move_only_function<Results()> job = [driver, paths = std::move(paths)]() {
    Results out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
      auto r = driver->read_whole_file(path.native(), detail::take_buffer);
      if (r)
        out.emplace_back(detail::share_recycled(std::move(*r)));
      else
        out.emplace_back(std::unexpected(r.error()));
    }
    return out;
  };
  // Calls the pool directly because the job yields a vector of results, not a single IoResult.
  auto done = co_await base::run_syscall<Results>(*base::io_pool(), std::move(job));
  if (done) co_return std::move(*done);
  // No result means that the job was cancelled. Callers still get one entry per path, so they can
  // index the answer without a special case.
  Results cancelled;
  for (std::size_t i = 0; i < count; ++i) cancelled.emplace_back(std::unexpected(detail::cancelled_error()));
  co_return cancelled;
}

asio::awaitable<IoResult<FileMetadata>> io_driver_write_whole_file(IoDriver driver, std::filesystem::path path,
                                                                   SharedBytes data, bool sync) {
  // Null data stands for an empty file, not for an error.
  const std::uint64_t length = data ? data->size() : 0;
  // A length equal to the limit passes. Refusing here means that no pool thread is used and no
  // temporary file is created.
  if (length > kWholeFileLimit) {
    data.reset();
    return detail::ready<FileMetadata>(
        std::unexpected(IoError::fixed(IoErrorKind::InvalidInput, whole_file_limit_message(length))));
  }
  return run_job_syncing<FileMetadata>(sync, [driver, p = path.native(), data = std::move(data), sync] {
    // Gives null data something to refer to for the whole call. Being static, it is shared by all
    // jobs and must stay unchanged.
    static const Bytes empty;
    const Bytes& bytes = data ? *data : empty;
    return driver->write_whole_file(p, bytes, sync);
  });
}

// `temp` must lie in the same folder as `path`: the backend guards both names with one folder lock
// and renames one to the other. An absent `executable` leaves the execute bits alone. Even with
// `sync` the folder itself is not flushed, so a caller that needs the new name to survive a crash
// must sync it separately, unlike with io_driver_write_whole_file.
asio::awaitable<IoResult<FileMetadata>> io_driver_replace_file(IoDriver driver, std::filesystem::path path,
                                                               std::filesystem::path temp, SharedBytes data,
                                                               std::optional<bool> executable, bool sync) {
  const std::uint64_t length = data ? data->size() : 0;
  if (length > kWholeFileLimit) {
    data.reset();
    return detail::ready<FileMetadata>(
        std::unexpected(IoError::fixed(IoErrorKind::InvalidInput, whole_file_limit_message(length))));
  }
  return run_job_syncing<FileMetadata>(
      sync, [driver, p = path.native(), t = temp.native(), data = std::move(data), executable, sync] {
        static const Bytes empty;
        const Bytes& bytes = data ? *data : empty;
        return driver->replace_file(p, t, bytes, executable, sync);
      });
}

// The path is captured as a string by value because the job may run after this function has
// returned and its parameters are gone. The one-call wrappers below depend on the same rule; a
// capture by reference could dangle.
asio::awaitable<IoResult<FileMetadata>> io_driver_metadata(IoDriver driver, std::filesystem::path path) {
  return run_job<FileMetadata>([driver, p = path.native()] { return driver->metadata(p); });
}

asio::awaitable<IoResult<FileStatus>> io_driver_file_stat(IoDriver driver, std::filesystem::path path) {
  return run_job<FileStatus>([driver, p = path.native()] { return driver->file_stat(p); });
}

asio::awaitable<IoResult<FileStatus>> io_driver_symlink_stat(IoDriver driver, std::filesystem::path path) {
  return run_job<FileStatus>([driver, p = path.native()] { return driver->symlink_stat(p); });
}

asio::awaitable<std::uint8_t> io_driver_case_sensitivity(IoDriver driver, std::filesystem::path path) {
  // The backend is asked at once on the calling thread, without a pool. The answer is a parameter
  // of the lambda and not a capture: a parameter is copied into the coroutine frame, while
  // captures would vanish with the temporary lambda before the coroutine first runs.
  return [](std::uint8_t answer) -> asio::awaitable<std::uint8_t> { co_return answer; }(
      driver->case_sensitivity(path.native()));
}

asio::awaitable<IoResult<PathIdentity>> io_driver_path_identity(IoDriver driver, std::filesystem::path source,
                                                                std::filesystem::path destination) {
  return run_job<PathIdentity>([driver, s = source.native(), d = destination.native()] {
    return driver->path_identity(s, d);
  });
}

asio::awaitable<IoResult<void>> io_driver_rename(IoDriver driver, std::filesystem::path from,
                                                 std::filesystem::path to) {
  return run_job<void>([driver, f = from.native(), t = to.native()] { return driver->rename(f, t); });
}

asio::awaitable<IoResult<void>> io_driver_remove_file(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->remove_file(p); });
}

// Opens the directory and reads the first batch in the same job, so the stream starts with entries
// at hand. The directory handle moves through the batch into the stream, which needs it to go on
// reading.
asio::awaitable<IoResult<DirectoryStream>> io_driver_read_dir([[maybe_unused]] IoDriver driver,
                                                             std::filesystem::path path) {
  return run_job<DirectoryStream>([p = path.native()]() -> IoResult<DirectoryStream> {
    auto dir = open_directory(p);
    if (!dir) return std::unexpected(dir.error());
    auto batch = read_directory_batch(std::move(*dir));
    return DirectoryStream(std::move(batch.items), std::move(batch.directory));
  });
}

asio::awaitable<IoResult<void>> io_driver_create_dir_all(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->create_dir_all(p); });
}

asio::awaitable<IoResult<void>> io_driver_set_permissions(IoDriver driver, std::filesystem::path path,
                                                          std::uint16_t mode) {
  return run_job<void>([driver, p = path.native(), mode] { return driver->set_permissions(p, mode); });
}

asio::awaitable<IoResult<void>> io_driver_make_dir_writable(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->make_dir_writable(p); });
}

asio::awaitable<IoResult<void>> io_driver_remove_dir(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->remove_dir(p); });
}

asio::awaitable<IoResult<void>> io_driver_sync_directory(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->sync_directory(p); });
}

asio::awaitable<IoResult<void>> io_driver_sync_file_system(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->sync_file_system(p); });
}

asio::awaitable<IoResult<std::uint64_t>> io_driver_copy(IoDriver driver, std::filesystem::path from,
                                                        std::filesystem::path to) {
  return run_job<std::uint64_t>(
      [driver, f = from.native(), t = to.native()] { return driver->copy(f, t); });
}

asio::awaitable<IoResult<void>> io_driver_remove_tree(IoDriver driver, std::filesystem::path path) {
  return run_job<void>([driver, p = path.native()] { return driver->remove_tree(p); });
}

asio::awaitable<IoResult<void>> io_driver_clear_tree(IoDriver driver, std::filesystem::path path,
                                                     std::string keep) {
  // `keep` moves into the job, which therefore owns every string it uses.
  return run_job<void>(
      [driver, p = path.native(), keep = std::move(keep)] { return driver->clear_tree(p, keep); });
}

}  // namespace vossel::io
