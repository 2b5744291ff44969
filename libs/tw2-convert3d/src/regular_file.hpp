#pragma once
// Inputs come from project folders, where a named pipe or a link to a device
// can carry a model's name: a blocking open of the pipe would wait for a
// writer that never comes, holding a conversion slot, and a device such as
// /dev/zero never ends. So the open never waits and only a regular file is
// read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <system_error>

namespace tw2::convert3d {

// A stream reading `path` from its start, or why it was refused: a folder
// gives "Is a directory", anything else that is not a regular file "Invalid
// argument". The caller closes the stream.
inline std::expected<std::FILE*, std::error_code> open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  int refused = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (refused == 0 && ::fcntl(fd, F_SETFL, 0) != 0) refused = errno;
  std::FILE* f = refused == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (refused == 0) refused = errno;
    ::close(fd);
    return std::unexpected(std::error_code(refused, std::generic_category()));
  }
  return f;
}

}  // namespace tw2::convert3d
