#pragma once
// Helpers shared by the backend's source files.

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "vossel/io/psync_backend.hpp"

namespace vossel::io::psync {

// Closes a descriptor opened inside a job when the job leaves its scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Fails with InvalidInput when `path` holds a NUL byte: the system call would
// see the path cut at that byte, which names another file.
IoResult<void> refuse_nul(std::string_view path);

int open_flags(const FileOpenOptions& options);
IoResult<int> open_retrying(const std::string& path, int flags, mode_t mode);
// Opens the temporary file of a replacement with `flags` (mode 0666). The
// name is the writer's own: a symbolic link standing there is removed, never
// followed, or the content would land wherever it points and the rename
// would then put the link in the target's place.
IoResult<int> open_temp_no_follow(const std::string& temp, int flags);
// Whether a regular file stands at `path` now (a link is not followed).
bool holds_regular_file(const std::string& path);
IoResult<void> full_flush(int fd);
// Opens the parent directory read-only and fsyncs it; failures are ignored.
void flush_parent_directory(const std::string& path);

// The lock that creates and renames of names in `path`'s folder take in
// this process (see psync_io.cpp). Folders share a fixed set of locks.
std::mutex& folder_name_lock(const std::string& path);

// A new file beside `target` named "<target>.<pid>.<random>.tmp", created
// exclusively; a name that exists already (a leftover) is passed over for
// another. The caller owns and closes the descriptor.
struct TempFile {
  std::string path;
  int fd = -1;
};
IoResult<TempFile> create_temp_beside(const std::string& target, mode_t mode);

// Removes, once per folder and process, the temporary files of writers that
// no longer run and that predate `target` (just written). Failures are
// ignored: a leftover only costs disk space.
void remove_stale_temps(const std::string& target);

}  // namespace vossel::io::psync
