/*
 * Reads and writes whole files through POSIX descriptors, retrying interrupted calls and
 * continuing after short writes. Readers return nothing and leave the cause in errno; writers
 * return an error code. Each public function opens the descriptor, and read_all_and_close or
 * closed_after closes it on the way out.
 */
#include "file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw2::git::detail {

namespace {

// Takes over `fd` and closes it on every path.
std::optional<std::string> read_all_and_close(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;  // callers may tell "missing" from "unreadable"
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_all_and_close(fd);
}

std::optional<std::string> read_regular_file_bytes(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a named pipe return at once, so its type can be checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file tested is the file read. The last
  // step clears O_NONBLOCK again for the reads.
  const int refused = ::fstat(fd, &st) != 0 ? errno
                      : S_ISDIR(st.st_mode) ? EISDIR
                      : !S_ISREG(st.st_mode) ? EINVAL
                      : ::fcntl(fd, F_SETFL, 0) != 0 ? errno
                                                     : 0;
  if (refused != 0) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = refused;
    return std::nullopt;
  }
  return read_all_and_close(fd);
}

namespace {

// Writes all of `content` at the descriptor's position; the first error.
std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // write may take only part of the data; the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes `fd` after the write; the write's error, else the close's.
std::error_code closed_after(int fd, std::error_code written) {
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0 && !written) written.assign(errno, std::generic_category());
  return written;
}

}  // namespace

std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  const std::error_code ec = closed_after(fd, write_all(fd, content));
  // O_EXCL proves this call created the file, so removing it cannot hit someone else's.
  if (ec) ::unlink(path.c_str());
  return ec;
}

// Truncates in place, so a failure can leave a partial file; record_fetch_stamp therefore writes
// to a temporary name first.
std::error_code write_file_bytes(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  return closed_after(fd, write_all(fd, content));
}

std::error_code append_file_bytes(const std::filesystem::path& path, std::string_view suffix) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  // The length is needed before the first byte is added, as it is the point to cut back to.
  if (::fstat(fd, &st) != 0) return closed_after(fd, {errno, std::generic_category()});
  const std::error_code ec = write_all(fd, suffix);
  if (ec) (void)::ftruncate(fd, st.st_size);
  return closed_after(fd, ec);
}

}  // namespace tw2::git::detail
