#include "tw2/logging/channel_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw2::logging {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

LogInitError writer_error(const fs::path& path, std::error_code ec) {
  return {LogInitError::Kind::RollingWriter, path.string() + ": " + ec.message()};
}

// O_CLOEXEC keeps the lock and the log files out of child processes (git,
// terminals): an inherited lock descriptor would outlive this process's use.
std::expected<UniqueFd, std::error_code> open_append(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

enum class LockResult { Taken, Contended, Failed };

struct LockAttempt {
  LockResult result;
  UniqueFd fd;
  std::error_code error;
};

LockAttempt try_lock(const fs::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {LockResult::Failed, {}, last_error()};
  UniqueFd fd(raw);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {LockResult::Taken, std::move(fd), {}};
  if (errno == EWOULDBLOCK) return {LockResult::Contended, {}, {}};
  return {LockResult::Failed, {}, last_error()};
}

}  // namespace

std::expected<ChannelWriter, LogInitError> ChannelWriter::open(const fs::path& folder,
                                                               std::string_view base_prefix,
                                                               std::uint64_t max_file_size,
                                                               std::uint64_t max_archives) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(writer_error(folder, ec));

  ChannelWriter w;
  w.folder_ = folder;
  w.max_file_size_ = max_file_size;
  w.max_archives_ = max_archives;

  std::string prefix(base_prefix);
  LockAttempt lock = try_lock(folder / (prefix + ".lock"));
  if (lock.result == LockResult::Contended) {
    // Another process (a second instance on the same data folder) writes the
    // base files; this one keeps its own set.
    prefix += "-" + std::to_string(::getpid());
    lock = try_lock(folder / (prefix + ".lock"));
    if (lock.result == LockResult::Contended) {
      return std::unexpected(LogInitError{LogInitError::Kind::RollingWriter,
                                          "both base and pid-suffixed lock files are contended"});
    }
  }
  if (lock.result == LockResult::Failed) {
    return std::unexpected(writer_error(folder / (prefix + ".lock"), lock.error));
  }
  w.lock_ = std::move(lock.fd);
  w.prefix_ = std::move(prefix);

  const fs::path current = w.file_path(0);
  auto file = open_append(current);
  if (!file) return std::unexpected(writer_error(current, file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(writer_error(current, last_error()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(writer_error(current, std::make_error_code(std::errc::invalid_argument)));
  }
  w.file_ = std::move(*file);
  w.size_ = static_cast<std::uint64_t>(st.st_size);
  return w;
}

fs::path ChannelWriter::file_path(std::uint64_t archive) const {
  if (archive == 0) return folder_ / (prefix_ + ".log");
  return folder_ / (prefix_ + "." + std::to_string(archive) + ".log");
}

std::expected<void, std::error_code> ChannelWriter::rotate() {
  std::error_code ec;
  const std::uint64_t n = max_archives_;
  const fs::path current = file_path(0);
  const bool has_current = fs::exists(current, ec);
  if (ec) return std::unexpected(ec);
  if (!has_current) {
    // Nothing to archive (an earlier reopen failed, or the file was removed):
    // shifting now would only push the oldest archive out.
  } else if (n == 0) {
    // No archives kept: the full file is simply started over.
    fs::remove(current, ec);
    if (ec) return std::unexpected(ec);
  } else {
    const fs::path oldest = file_path(n);
    if (fs::exists(oldest, ec)) fs::remove(oldest, ec);
    if (ec) return std::unexpected(ec);
    for (std::uint64_t i = n; i >= 2; --i) {
      const fs::path from = file_path(i - 1);
      if (fs::exists(from, ec)) fs::rename(from, file_path(i), ec);
      if (ec) return std::unexpected(ec);
    }
    fs::rename(current, file_path(1), ec);
    if (ec) return std::unexpected(ec);
  }
  auto fresh = open_append(current);
  if (!fresh) return std::unexpected(fresh.error());
  file_ = std::move(*fresh);
  size_ = 0;
  return {};
}

std::expected<void, std::error_code> ChannelWriter::write(std::string_view line) {
  // An empty file is never rotated: a line longer than the maximum would
  // otherwise push an empty archive in and delete the oldest real one.
  if (size_ > 0 && size_ + line.size() > max_file_size_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  const std::uint64_t start = size_;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(file_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      // A part left behind (a full disk) would have the next line finish it.
      if (size_ > start && ::ftruncate(file_.get(), static_cast<off_t>(start)) == 0) size_ = start;
      return std::unexpected(ec);
    }
    size_ += static_cast<std::uint64_t>(n);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tw2::logging
