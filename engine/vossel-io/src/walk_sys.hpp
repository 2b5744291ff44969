#pragma once
// System-call helpers of the walk and clone sources: NUL checks, retries on
// interruption, and a descriptor owner.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "vossel/io/walk_error.hpp"

namespace vossel::io::walk_sys {

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// For calls relative to a directory handle.
inline WalkError nul_in_name() { return WalkError::fixed(WalkErrorKind::InvalidInput, std::string(kNulInNameMessage)); }
// For calls by path.
inline WalkError nul_in_path() { return WalkError::fixed(WalkErrorKind::InvalidInput, std::string(kNulInPathMessage)); }

inline WalkError last_error() { return WalkError::from_errno(errno); }

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// openat, retried on EINTR. Returns the descriptor or -1 with errno set.
inline int openat_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dirfd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace vossel::io::walk_sys
