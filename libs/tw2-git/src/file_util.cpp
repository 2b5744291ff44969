#include "file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw2::git::detail {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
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

namespace {

std::error_code write_to_new_fd(int fd, const std::filesystem::path& path, std::string_view content, bool remove);

}  // namespace

std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  return write_to_new_fd(fd, path, content, true);
}

namespace {

std::error_code write_to_new_fd(int fd, const std::filesystem::path& path, std::string_view content, bool remove) {
  std::error_code ec;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !ec) ec.assign(errno, std::generic_category());
  if (ec && remove) ::unlink(path.c_str());
  return ec;
}

}  // namespace

std::error_code write_file_bytes(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code append_file_bytes(const std::filesystem::path& path, std::string_view suffix) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return ec;
  }
  std::error_code ec;
  while (!suffix.empty()) {
    ssize_t n = ::write(fd, suffix.data(), suffix.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      break;
    }
    suffix.remove_prefix(static_cast<std::size_t>(n));
  }
  if (ec) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && !ec) ec.assign(errno, std::generic_category());
  return ec;
}

}  // namespace tw2::git::detail
