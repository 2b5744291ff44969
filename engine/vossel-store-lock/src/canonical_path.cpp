#include "vossel/store_lock/canonical_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace vossel::store_lock {

namespace {

// The kernel's name for `fd`, or empty when it is not a plain absolute path.
std::string name_of_descriptor(int fd) {
  std::array<char, 32> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::array<char, PATH_MAX + 1> name{};
  const ssize_t n = ::readlink(link.data(), name.data(), name.size());
  // A full buffer may be a cut name.
  if (n <= 0 || static_cast<std::size_t>(n) >= name.size()) return {};
  const std::string_view text(name.data(), static_cast<std::size_t>(n));
  // "(unreachable)/...", "... (deleted)", "anon_inode:..." and the like.
  if (text.front() != '/' || text.ends_with(" (deleted)")) return {};
  return std::string(text);
}

}  // namespace

std::filesystem::path canonical_path(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Both walks read the path only up to a NUL and would answer for the
  // folder named by the part before it.
  if (path.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  int fd = -1;
  if (!path.empty()) {
    do {
      fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd >= 0) {
    std::string name = name_of_descriptor(fd);
    ::close(fd);
    if (!name.empty()) return std::filesystem::path(std::move(name));
  }
  return std::filesystem::canonical(path, ec);
}

}  // namespace vossel::store_lock
