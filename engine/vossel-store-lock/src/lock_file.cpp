/*
 * Takes the store's file lock by polling: each attempt is a short non-blocking job on the I/O
 * pool, and the coroutine sleeps between attempts, so no pool thread is tied up while another
 * process holds the lock. Both public entries share one loop and differ only in whether the epoch
 * is read along with the lock. An attempt has three outcomes, told apart in order: a file, an
 * error number, or neither, which means held elsewhere.
 */
#include "vossel/store_lock/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/error_set/debug_form.hpp"

namespace vossel::store_lock {

namespace {

// Result of one attempt: a locked file, "held elsewhere" (no file, no error)
// or an error. The file is owned here so that an attempt whose waiter was
// cancelled unlocks and closes it when the pool drops the unseen result.
struct Attempt {
  std::optional<LockedFile> file;
  int error = 0;
  EpochView epoch;  // only when asked for and locked
};

// Returns 0 once locked, otherwise the errno; a signal only repeats the call.
int try_flock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

Attempt open_and_try_lock(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Attempt{std::nullopt, errno, {}};
  const int error = try_flock_exclusive(fd);
  // From here LockedFile owns the descriptor; on the other path it is closed by hand.
  if (error == 0) return Attempt{LockedFile(fd), 0, {}};
  ::close(fd);
  // Both names: a platform may give either for a lock held elsewhere.
  return Attempt{std::nullopt, (error == EWOULDBLOCK || error == EAGAIN) ? 0 : error, {}};
}

}  // namespace

LockedFile::~LockedFile() {
  // Unlocks explicitly because a flock belongs to the open file description: a duplicate, such as
  // one inherited through fork, would otherwise keep it locked after the close.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

namespace {

// The attempts of both entries; `epoch_path` empty: no epoch read.
asio::awaitable<io::IoResult<std::optional<Attempt>>> lock_attempts(std::string path, std::string epoch_path,
                                                                   bool try_mode, base::CancelToken cancel) {
  using namespace std::chrono;
  const auto started = steady_clock::now();
  auto delay = microseconds(200);
  bool warned = false;
  for (;;) {
    // Built anew each round because it is moved into the pool, with its own copies of the paths so
    // that it does not depend on this coroutine's frame.
    std::move_only_function<Attempt()> op = [path, epoch_path] {
      Attempt attempt = open_and_try_lock(path);
      if (attempt.file && !epoch_path.empty()) attempt.epoch = read_store_epoch_file(epoch_path);
      return attempt;
    };
    auto attempt = co_await base::run_syscall<Attempt>(*base::io_pool(), std::move(op));
    if (!attempt) co_return std::unexpected(io::IoError::fixed(io::IoErrorKind::Cancelled, "lock attempt abandoned"));
    if (attempt->file) co_return std::optional<Attempt>(std::move(*attempt));
    if (attempt->error != 0) co_return std::unexpected(io::IoError::from_errno(attempt->error));
    // Only "held elsewhere" gets this far.
    if (try_mode) co_return std::optional<Attempt>();
    const auto waited = duration_cast<seconds>(steady_clock::now() - started).count();
    // Whole seconds, rounded down: 4.9 s counts as 4 and does not log yet.
    if (!warned && waited >= 5) {
      warned = true;
      VOSSEL_LOG(base::kLogError, kLockLogTarget,
                 "Still waiting for lock " + error_set::quote_debug_bytes(path) +
                     " held by another process after " + std::to_string(waited) +
                     " seconds");
    }
    // The token is watched only during this sleep; an attempt that gets the lock returns it even
    // if `cancel` was cancelled meanwhile.
    if (!co_await base::sleep_for(delay, cancel))
      co_return std::unexpected(
          io::IoError::fixed(io::IoErrorKind::Cancelled, "Cancelled while waiting for the store lock"));
    // Sleeps run 0.2, 0.4, 0.8, 1.6, 3.2, 6.4 ms, then 10 ms, as 12.8 is capped.
    delay = std::min<microseconds>(delay * 2, milliseconds(10));
  }
}

}  // namespace

asio::awaitable<io::IoResult<std::optional<LockedFile>>> lock_store_file(std::filesystem::path lock_path,
                                                                         bool try_mode, base::CancelToken cancel) {
  auto attempt = co_await lock_attempts(lock_path.string(), std::string(), try_mode, std::move(cancel));
  if (!attempt) co_return std::unexpected(std::move(attempt).error());
  if (!*attempt) co_return std::optional<LockedFile>();
  co_return std::move((*attempt)->file);
}

asio::awaitable<io::IoResult<std::optional<LockedWithEpoch>>> lock_store_file_reading_epoch(
    std::filesystem::path lock_path, std::filesystem::path epoch_path, bool try_mode, base::CancelToken cancel) {
  auto attempt = co_await lock_attempts(lock_path.string(), epoch_path.string(), try_mode, std::move(cancel));
  if (!attempt) co_return std::unexpected(std::move(attempt).error());
  if (!*attempt) co_return std::optional<LockedWithEpoch>();
  // The inner dereference holds because the loop returns an Attempt only when its file is set.
  co_return std::optional<LockedWithEpoch>(LockedWithEpoch{std::move(*(*attempt)->file), (*attempt)->epoch});
}

}  // namespace vossel::store_lock
