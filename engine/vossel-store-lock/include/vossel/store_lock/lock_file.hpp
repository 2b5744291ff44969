#pragma once
// The advisory lock on a store directory's "lock" file: an exclusive lock on
// the whole file (flock), so it excludes other processes and other open
// descriptors of the same file. The store lock takes it once per process.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <utility>

#include "vossel/base/cancel.hpp"
#include "vossel/base/unique_fd.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/store_lock/store_epoch.hpp"

namespace vossel::store_lock {

inline constexpr const char* kLockLogTarget = "vossel_base::fs::lock";

// An open, locked "lock" file; closing it releases the lock.
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& other) noexcept = default;
  LockedFile& operator=(LockedFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Opens `lock_path` (created when missing) and locks it. In try mode a file
// held by another process gives nullopt at once. In wait mode the attempt is
// repeated after sleeps of 0.2 ms doubling to 10 ms, without an overall limit;
// after 5 seconds one error line "Still waiting for lock ..." is logged. A
// cancelled `cancel` ends the wait with a Cancelled error. Other failures
// (also ENOENT for a missing folder) are returned as they are.
asio::awaitable<io::IoResult<std::optional<LockedFile>>> lock_store_file(std::filesystem::path lock_path,
                                                                         bool try_mode,
                                                                         base::CancelToken cancel = {});

struct LockedWithEpoch {
  LockedFile file;
  EpochView epoch;  // read after the lock was taken
};

// lock_store_file, then read_store_epoch_file(`epoch_path`) in the same I/O
// job as the attempt that took the lock: the epoch must be read under the
// lock, and a second trip to the pool costs more than the read.
asio::awaitable<io::IoResult<std::optional<LockedWithEpoch>>> lock_store_file_reading_epoch(
    std::filesystem::path lock_path, std::filesystem::path epoch_path, bool try_mode, base::CancelToken cancel = {});

}  // namespace vossel::store_lock
