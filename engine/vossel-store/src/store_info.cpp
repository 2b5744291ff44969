/*
 * Keeps a small fixed-size record in a file of its own and runs the blocking calls on the I/O
 * pool, so that coroutines can await them. A write goes to a sibling temporary file, which is
 * synced and then renamed over the target, so the target's name leads to the old record or to the
 * complete new one. A read treats a missing file as an empty result and not as an error. What the
 * bytes mean, and whether they are acceptable, is left to the codec.
 */
#include "vossel/store/store_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "vossel/base/open_retrying.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"

namespace vossel::store {

namespace {

io::IoError info_cancelled() { return io::IoError::fixed(io::IoErrorKind::Cancelled, "info file operation abandoned"); }

// O_EXCL makes an existing file fail with EEXIST, which write_blocking relies on to notice a
// leftover. On success the bytes are complete and synced.
io::IoResult<void> write_temporary(const std::string& tmp, std::span<const std::uint8_t> bytes) {
  const int fd = base::open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return std::unexpected(io::IoError::from_errno(errno));
  io::IoResult<void> result;
  std::size_t done = 0;
  while (result && done < bytes.size()) {
    // pwrite may take fewer bytes than offered. If 5 of 12 are taken, the next round writes the
    // other 7 at offset 5.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      result = std::unexpected(io::IoError::from_errno(errno));
    else if (n == 0)
      result = std::unexpected(io::IoError::fixed(io::IoErrorKind::WriteZero, "file refused further writes"));
    else
      done += static_cast<std::size_t>(n);
  }
  // Has to happen before the rename, or a crash could leave the final name on a file whose data
  // never reached the disk.
  if (result && ::fsync(fd) != 0) result = std::unexpected(io::IoError::from_errno(errno));
  ::close(fd);
  // A failed attempt removes its own file, so that the next one does not meet it as EEXIST.
  if (!result) ::unlink(tmp.c_str());
  return result;
}

io::IoResult<void> write_blocking(const std::filesystem::path& path, const StoreInfo& info) {
  auto tmp_path = path;
  // Replaces the extension instead of adding one: "a/info.dat" gives "a/info.tmp". The file stays
  // in the same folder, as rename cannot cross file systems.
  tmp_path.replace_extension("tmp");
  const std::string tmp = tmp_path.string();
  const auto bytes = encode_store_info(info);
  auto written = write_temporary(tmp, bytes);
  if (!written && written.error().is_os(EEXIST)) {
    // Only the exclusive claim holder writes here, so this one was left by a crash.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io::IoError::from_errno(errno));
    // One retry only: a second EEXIST is returned as an error.
    written = write_temporary(tmp, bytes);
  }
  if (!written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io::IoError::from_errno(error));
  }
  // A bare file name has an empty parent path, which cannot be opened; its folder is the current
  // one.
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (const int dir = base::open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY, 0); dir >= 0) {
    ::fsync(dir);  // the rename is durable only with its folder; a failure here is ignored
    ::close(dir);
  }
  return {};
}

}  // namespace

// Reads at most the first 12 bytes; more are never needed.
StoreInfoRead read_store_info_now(const std::string& path) {
  const int fd = base::open_retrying(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<StoreInfo>();
    return std::unexpected(InfoFileError{InfoFileError::Kind::Io, io::IoError::from_errno(errno), {}});
  }
  std::array<std::uint8_t, kStoreInfoSize> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(InfoFileError{InfoFileError::Kind::Io, io::IoError::from_errno(error), {}});
    }
    // End of file before the buffer is full is no I/O error; the decoder gets the short length and
    // refuses it.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto decoded = decode_store_info(std::span<const std::uint8_t>(buf.data(), got));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<StoreInfo>(*decoded);
}

asio::awaitable<StoreInfoRead> read_store_info(std::filesystem::path path) {
  // The operation owns its copy of the path, since it runs on a pool thread.
  std::move_only_function<StoreInfoRead()> op = [p = path.string()] { return read_store_info_now(p); };
  auto read = co_await base::run_syscall<StoreInfoRead>(*base::io_pool(), std::move(op));
  // The outer result tells whether the operation ran at all, the inner one how it went.
  if (!read) co_return std::unexpected(InfoFileError{InfoFileError::Kind::Io, info_cancelled(), {}});
  co_return std::move(*read);
}

asio::awaitable<io::IoResult<void>> write_initial_store_info(std::filesystem::path path, StoreInfo info) {
  std::move_only_function<io::IoResult<void>()> op = [path, info] { return write_blocking(path, info); };
  auto written = co_await base::run_syscall<io::IoResult<void>>(*base::io_pool(), std::move(op));
  if (!written) co_return std::unexpected(info_cancelled());
  co_return *written;
}

}  // namespace vossel::store
