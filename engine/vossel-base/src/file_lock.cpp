#include "vossel/base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/open_retrying.hpp"
#include "vossel/base/path_nul.hpp"

namespace vossel::base {
namespace {

using error_set::SharedError;

constexpr const char* kLockTarget = "vossel_base::fs::lock";
constexpr auto kInitialBackoff = std::chrono::microseconds(200);
constexpr auto kMaxBackoff = std::chrono::milliseconds(10);
constexpr auto kReopenDelay = std::chrono::milliseconds(10);

SharedError system_error(int errno_value) {
  return SharedError::internal(error_set::make_errno_error(errno_value));
}

SharedError system_error(const std::error_code& code) { return SharedError::internal(error_set::make_io_error(code)); }

SharedError cancelled_error() {
  return SharedError::io(std::error_code(ECANCELED, std::system_category()), kLockWaitCancelledText);
}

bool is_cancelled_error(const SharedError& error) {
  const auto code = error.io_error_code();
  return code && code->value() == ECANCELED && code->category() == std::system_category();
}

// Sleeps `duration` on the calling coroutine's executor; false when `cancel`
// was cancelled before or during it. The token is checked on wake-up rather
// than through a callback: the pauses here last at most 10 ms, which bounds how
// long a cancelled waiter lingers.
asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration, const CancelToken& cancel) {
  if (cancel.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !cancel.is_cancelled();
}

std::string quoted(const std::filesystem::path& path) { return error_set::quote_debug_text(path.string()); }

// Opens the lock file read-only first, so an existing read-only lock file can
// still be locked; creates it only when that fails.
int open_lock_descriptor(const std::filesystem::path& path, int& error) {
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd >= 0) return fd;
  fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) error = errno;
  return fd;
}

}  // namespace

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLockGuard::~FileLockGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::filesystem::path, FileLockError> compute_lock_file_path(const std::filesystem::path& path,
                                                                 bool create_parent) {
  // Truncated at the NUL, the lock would fall on another file (the guarded
  // file itself for "<name>\0x") and parents would be made at the cut path.
  if (path_has_nul(path)) return std::unexpected(system_error(EINVAL));
  // The last component, ignoring trailing separators and "." steps; "/", ""
  // and a path ending in ".." have none.
  std::string text = path.string();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "." || (text.size() >= 2 && text.ends_with("/."))) {
      text.resize(text.size() - 1);
      if (text.empty()) break;
      continue;
    }
    break;
  }
  const std::filesystem::path trimmed(text);
  const std::filesystem::path name = trimmed.filename();
  if (text.empty() || text == "/" || name.empty() || name == "..") {
    return std::unexpected(SharedError::internal(error_set::make_io_error(
        std::make_error_code(std::errc::invalid_argument), "Acquiring file lock on path with no file")));
  }
  std::filesystem::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";

  std::error_code ec;
  std::filesystem::path canonical_parent = std::filesystem::canonical(parent, ec);
  if (ec && create_parent) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(system_error(ec));
    canonical_parent = std::filesystem::canonical(parent, ec);
  }
  if (ec) return std::unexpected(system_error(ec));
  return canonical_parent / (name.string() + ".lock");
}

asio::awaitable<std::expected<FileLockGuard, FileLockError>> lock_file_path(std::filesystem::path lock_path,
                                                                            CancelToken cancel,
                                                                            LockWaitOptions options) {
  if (path_has_nul(lock_path)) co_return std::unexpected(system_error(EINVAL));
  int open_error = 0;
  int fd = open_lock_descriptor(lock_path, open_error);
  if (fd < 0) {
    // A lock file being replaced or its folder being created can fail one
    // open; a second round a moment later settles it.
    if (!co_await pause(kReopenDelay, cancel)) co_return std::unexpected(cancelled_error());
    fd = open_lock_descriptor(lock_path, open_error);
    if (fd < 0) co_return std::unexpected(system_error(open_error));
  }
  // Owns the descriptor from here: returning early or destroying this
  // coroutine closes it.
  FileLockGuard guard(fd, lock_path);

  const auto start = std::chrono::steady_clock::now();
  bool warned = false;
  std::chrono::steady_clock::duration backoff = kInitialBackoff;
  for (;;) {
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
    if (::flock(guard.fd(), LOCK_EX | LOCK_NB) == 0) co_return std::move(guard);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK && err != EAGAIN) co_return std::unexpected(system_error(err));

    const auto now = std::chrono::steady_clock::now();
    if (!warned && now - start >= options.first_warning) {
      // Once per acquisition: a long wait says so, without filling the log.
      VOSSEL_LOG(kLogError, kLockTarget,
                 "Still waiting for lock " + quoted(lock_path) + " held by another process after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()) +
                     " seconds");
      warned = true;
    }
    if (!co_await pause(backoff, cancel)) co_return std::unexpected(cancelled_error());
    backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
  }
}

asio::awaitable<std::expected<FileLockGuard, FileLockError>> open_lock_file(std::filesystem::path path,
                                                                            bool create_parent, CancelToken cancel) {
  auto lock_path = compute_lock_file_path(path, create_parent);
  if (!lock_path) co_return std::unexpected(std::move(lock_path).error());
  auto locked = co_await lock_file_path(*lock_path, std::move(cancel));
  if (!locked && !is_cancelled_error(locked.error())) {
    co_return std::unexpected(SharedError::internal("Failed to acquire lock file " + quoted(*lock_path)));
  }
  co_return locked;
}

asio::awaitable<std::expected<FileLockGuard, FileLockError>> lock_directory(std::filesystem::path directory,
                                                                            CancelToken cancel) {
  if (path_has_nul(directory)) co_return std::unexpected(system_error(EINVAL));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(directory, ec);
  if (ec) co_return std::unexpected(system_error(ec));
  co_return co_await lock_file_path(canonical / "lock", std::move(cancel));
}

asio::awaitable<std::expected<FileLockGuard, FileLockError>> lock_token_store_file(std::filesystem::path store_file,
                                                                                   CancelToken cancel) {
  std::expected<FileLockGuard, FileLockError> locked = std::unexpected(SharedError::internal(""));
  auto lock_path = compute_lock_file_path(store_file, false);
  if (lock_path) {
    locked = co_await lock_file_path(*lock_path, std::move(cancel));
  } else {
    locked = std::unexpected(std::move(lock_path).error());
  }
  if (!locked) {
    VOSSEL_LOG(kLogError, "vossel_credential::token_store", "Failed to lock store file: " + locked.error().display());
    co_return std::unexpected(std::move(locked).error().context("Failed to lock store file"));
  }
  co_return locked;
}

}  // namespace vossel::base
