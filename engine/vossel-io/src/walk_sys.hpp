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

#include "vossel/base/unique_fd.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::io::walk_sys {

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// For calls relative to a directory handle.
inline WalkError nul_in_name() { return WalkError::fixed(WalkErrorKind::InvalidInput, std::string(kNulInNameMessage)); }
// For calls by path.
inline WalkError nul_in_path() { return WalkError::fixed(WalkErrorKind::InvalidInput, std::string(kNulInPathMessage)); }

inline WalkError last_error() { return WalkError::from_errno(errno); }

using Fd = base::UniqueFd;

// openat, retried on EINTR. Returns the descriptor or -1 with errno set.
inline int openat_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dirfd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace vossel::io::walk_sys
