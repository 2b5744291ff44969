#pragma once
// Advisory, exclusive, whole-file locks on small lock files beside a resource,
// shared across processes. A lock is held while its lock file stays open and is
// released by closing it; lock files are empty and never deleted.
//
// Locks exclude other processes and other open descriptors of the same file in
// this process (flock semantics), so two acquisitions of one lock file in one
// process exclude each other too.
//
// Lock file of a file:      "<name>.lock" in the canonical parent directory.
// Lock file of a directory: "lock" inside the canonical directory.
//
// Waiting polls with a growing back-off (0.2 ms doubling to 10 ms) on the
// calling coroutine's executor, so no thread is blocked. A waiter logs the
// lock file it waits for once, after 5 seconds, and then stays silent until it
// holds the lock; it stops as soon as the caller's cancellation token is
// cancelled.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "vossel/base/cancel.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::base {

using FileLockError = error_set::SharedError;

// Holds the exclusive lock while it exists; destroying it closes the
// descriptor, which releases the lock. The lock file stays on disk.
class FileLockGuard {
 public:
  FileLockGuard(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  FileLockGuard(FileLockGuard&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FileLockGuard& operator=(FileLockGuard&& other) noexcept;
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// How long a waiter stays quiet before saying, once, that it waits.
struct LockWaitOptions {
  std::chrono::steady_clock::duration first_warning = std::chrono::seconds(5);
};

// The context of a cancelled wait's error (an ECANCELED I/O error).
inline constexpr const char* kLockWaitCancelledText = "Cancelled while waiting for lock file";

// The lock file of the resource `path`: its last component followed by ".lock"
// in the canonical form of its parent (a bare name's parent is the working
// directory). With `create_parent`, a parent that cannot be resolved is
// created first (mode 0777 before the umask). Fails with the I/O error
// "Acquiring file lock on path with no file" (code EINVAL) when `path` has no
// last component, with the system error EINVAL when it holds a NUL (nothing
// is created then), else with the system error.
std::expected<std::filesystem::path, FileLockError> compute_lock_file_path(const std::filesystem::path& path,
                                                                 bool create_parent);

// Acquires the exclusive lock on `lock_path` (created with mode 0666 when
// missing; an existing read-only file works too). Waits without limit while
// another holder has it, unless `cancel` is cancelled: then fails with an
// error whose io_error_code() is ECANCELED and whose context is
// kLockWaitCancelledText. Other failures: the system error (EINVAL for a
// path holding a NUL, before anything is opened). Destroying the
// pending operation closes the descriptor it opened.
asio::awaitable<std::expected<FileLockGuard, FileLockError>> lock_file_path(std::filesystem::path lock_path,
                                                                            CancelToken cancel = {},
                                                                            LockWaitOptions options = {});

// Locks the lock file of the file `path` (compute_lock_file_path). Once the lock file is
// known, any failure other than cancellation becomes "Failed to acquire lock
// file \"<lock file>\"".
asio::awaitable<std::expected<FileLockGuard, FileLockError>> open_lock_file(std::filesystem::path path,
                                                                            bool create_parent,
                                                                            CancelToken cancel = {});

// Locks the file "lock" inside the canonical form of `directory`; failures are
// returned as they are (EINVAL for a directory path holding a NUL).
asio::awaitable<std::expected<FileLockGuard, FileLockError>> lock_directory(std::filesystem::path directory,
                                                                            CancelToken cancel = {});

// The credential token store's lock: the lock file of `store_file`, no parent
// created. A failure is logged ("Failed to lock store file: ...", error level,
// target "vossel_credential::token_store") and returned with the context
// "Failed to lock store file".
asio::awaitable<std::expected<FileLockGuard, FileLockError>> lock_token_store_file(std::filesystem::path store_file,
                                                                                   CancelToken cancel = {});

}  // namespace vossel::base
