/*
 * Reads, replaces and locks configuration files for coroutine callers. Reading goes through the
 * I/O driver and tells a missing file (an empty optional) from a failed read. Writing hands one
 * blocking job to the I/O pool, which fills a temporary file beside the target and renames it over
 * the target, so a reader sees the old or the new content, not a mixture. Failure messages say
 * which file holds what, and a failed read also points to a copy left by an interrupted save. The
 * write takes no lock itself; a caller passes its own as `held`.
 */
#include "vossel/config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/psync_backend.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

namespace fs = std::filesystem;

namespace detail {
// Takes the location from the caller, so that the error carries the place that failed and not this
// helper.
ConfigError config_failure(std::string message, std::source_location loc) {
  return ConfigError::internal(std::move(message), loc);
}
}  // namespace detail

namespace {

constexpr std::string_view kTempMarker = ".tmp";

std::string errno_text(int err) { return io::IoError::from_errno(err).display(); }

// A name no other writer of this process or of another process uses at the
// same time: the pid separates processes, the counter the writers of one.
std::string unique_temp_path(const std::string& target) {
  // Relaxed order is enough, as only the number's uniqueness matters. In process 41 the first
  // call, for "/c/a.toml", gives "/c/a.toml.tmp.41-0"; the next call gets "-1", whatever its
  // target.
  static std::atomic<std::uint64_t> counter{0};
  return target + std::string(kTempMarker) + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// `at_rename` selects the message: false means the target was not touched, true means the complete
// new text waits in `temp`.
struct WriteFailure {
  bool at_rename = false;
  std::string temp;
  std::string cause;
};

bool write_all(int fd, const std::string& text, int& err) {
  std::size_t done = 0;
  // One write may take only part of the text: after 6 of 10 bytes the next call starts at offset 6
  // with 4 left. Empty text makes no call and succeeds.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // Without this case a write that makes no progress would loop forever.
    if (n == 0) {
      err = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_fd(int fd, int& err) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    return false;
  }
  return true;
}

// Runs on a pool thread: temporary file (exclusive create), write, flush,
// close, rename, then the folder is flushed so the rename itself survives a
// crash (that last step's failure is ignored: the file is already in place).
// `temp` is the first name tried; a name taken by a stale file is replaced by
// a fresh one.
std::expected<void, WriteFailure> write_and_replace(const std::string& path, std::string temp,
                                                    const std::string& text) {
  int fd = -1;
  // Exclusive create refuses an existing file, so two writers cannot share one. A taken name or an
  // interrupted open gets a fresh name, 16 tries in all; another error ends the loop with its
  // errno kept for the message.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    if (attempt > 0) temp = unique_temp_path(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return std::unexpected(WriteFailure{false, temp, errno_text(errno)});
  int err = 0;
  // The content must be on disk before the rename, or a crash could leave the target's name on a
  // partial file.
  bool ok = write_all(fd, text, err) && sync_fd(fd, err);
  // Close runs after a failed write too, to free the descriptor, but its error counts only when
  // nothing failed earlier.
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure{false, temp, errno_text(err)});
  }
  // A failed rename keeps the temporary file, unlike the failures above, because it holds the
  // complete new configuration.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(WriteFailure{true, temp, errno_text(errno)});
  }
  const fs::path parent = fs::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.native();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int ignored = 0;
    (void)sync_fd(dir, ignored);
    ::close(dir);
  }
  return {};
}

bool is_regular_entry(const fs::path& path) {
  std::error_code ec;
  // The status does not follow links, so a symbolic link is not offered as a copy. A missing entry
  // or an error gives false.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

std::string config_path_text(const fs::path& path) { return path.string(); }

fs::path config_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp += std::string(kTempMarker);
  return temp;
}

// A plain ".tmp" file wins whatever its age; suffixed ones are searched only without it. An empty
// result means nothing was found, so callers can append it as it is.
std::string config_recovery_hint(const fs::path& path) {
  const fs::path plain = config_temp_path(path);
  std::optional<fs::path> found;
  if (is_regular_entry(plain)) {
    found = plain;
  } else {
    // A writer's own temporary files: "<name>.tmp.<suffix>". The newest is
    // the most likely to hold the latest intended content.
    const std::string prefix = plain.filename().string() + ".";
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::file_time_type newest{};
    // An error while listing just ends the search with what was found so far, since the result is
    // only a hint added to another error.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // For "config.toml" the prefix is "config.toml.tmp.", so "config.toml.tmp.41-0" passes,
      // while a name equal to the prefix has no suffix and is skipped.
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (!is_regular_entry(it->path())) continue;
      std::error_code time_ec;
      const auto time = fs::last_write_time(it->path(), time_ec);
      if (time_ec) continue;
      if (!found || time > newest) {
        found = folder / name;
        newest = time;
      }
    }
  }
  if (!found) return {};
  return ", an interrupted save left " + found->string() + " which may hold a recoverable copy";
}

namespace {

ConfigResult<std::optional<std::string>> config_bytes_of(const fs::path& path, const io::IoResult<io::SharedBytes>& bytes,
                                                         std::source_location loc) {
  if (!bytes) {
    // Only "not found" counts as absent. Other failures stay errors, so that a caller does not
    // take an unreadable file for a missing one and save defaults over it.
    if (bytes.error().is_not_found()) return std::optional<std::string>{};
    return std::unexpected(detail::config_failure("failed to read config " + config_path_text(path) + ": " +
                                                      bytes.error().display() + config_recovery_hint(path),
                                                  loc));
  }
  const io::Bytes& data = **bytes;
  return std::optional<std::string>(std::string(data.begin(), data.end()));
}

}  // namespace

asio::awaitable<ConfigResult<std::optional<std::string>>> read_config_bytes(fs::path path) {
  auto bytes = co_await io::io_driver_read_whole_file(io::default_io_driver(), path);
  co_return config_bytes_of(path, bytes, std::source_location::current());
}

asio::awaitable<std::vector<ConfigResult<std::optional<std::string>>>> read_config_bytes_each(
    std::vector<fs::path> paths) {
  auto read = co_await io::io_driver_read_whole_files(io::default_io_driver(), paths);
  std::vector<ConfigResult<std::optional<std::string>>> out;
  out.reserve(paths.size());
  // Results keep the order of `paths`, and one failed file leaves the results of the others
  // intact.
  for (std::size_t i = 0; i < paths.size(); ++i)
    out.push_back(config_bytes_of(paths[i], read[i], std::source_location::current()));
  co_return out;
}

asio::awaitable<ConfigResult<void>> write_config_text(fs::path path, std::string text, std::shared_ptr<void> held) {
  const std::string target = path.native();
  // Drawn before the size check so that every write failure names the
  // temporary file of this writer, never the shared plain ".tmp" name.
  std::string temp = unique_temp_path(target);
  if (text.size() > io::kWholeFileLimit) {
    co_return std::unexpected(detail::config_failure(
        "failed to write config " + temp + ": " +
            io::whole_file_limit_message(text.size()) + ", " + config_path_text(path) + " is unchanged",
        std::source_location::current()));
  }
  // The job owns all it uses, because it can outlive this coroutine's wait. `held` travels in it
  // so that the lock is not dropped while the write may still run; `temp` is copied because the
  // messages below need it.
  std::move_only_function<std::expected<void, WriteFailure>()> job = [target, temp, text = std::move(text),
                                                                      held = std::move(held)] {
    return write_and_replace(target, temp, text);
  };
  auto pool = base::io_pool();
  auto outcome = co_await base::run_syscall<std::expected<void, WriteFailure>>(*pool, std::move(job));
  // No outcome means that the wait ended, not the job: the rename may still happen, so the message
  // cannot promise an unchanged file.
  if (!outcome) {
    co_return std::unexpected(detail::config_failure(
        "failed to write config " + temp + ": the caller stopped waiting for the operation, " +
            config_path_text(path) + " may be replaced",
        std::source_location::current()));
  }
  if (!*outcome) {
    const WriteFailure& failure = outcome->error();
    if (failure.at_rename) {
      co_return std::unexpected(detail::config_failure(
          "failed to rename " + failure.temp + " onto " + config_path_text(path) + ": " + failure.cause +
              ", the new configuration is in the temporary file",
          std::source_location::current()));
    }
    co_return std::unexpected(detail::config_failure("failed to write config " + failure.temp + ": " +
                                                         failure.cause + ", " + config_path_text(path) +
                                                         " is unchanged",
                                                     std::source_location::current()));
  }
  co_return ConfigResult<void>{};
}

asio::awaitable<ConfigResult<ConfigLock>> lock_config_file(fs::path path) {
  // The lock file's own opening already gets its second attempt after a
  // moment; a locking error other than contention is final.
  auto guard = co_await base::open_lock_file(path, true);
  if (!guard) {
    co_return std::unexpected(detail::config_failure(
        "failed to lock config " + config_path_text(path) + ": " + guard.error().display(),
        std::source_location::current()));
  }
  co_return ConfigLock(std::move(*guard));
}

}  // namespace vossel::config
