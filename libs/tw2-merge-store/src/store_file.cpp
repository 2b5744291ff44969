// The store file's lock, read and replace-by-rename write.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tw2/git/text.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::merge_store {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_write_counter{0};

IoError sys_error(int err) { return IoError{std::error_code(err, std::system_category()), {}}; }
IoError not_utf8() {
  return IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::string(kNotUtf8Text)};
}
IoError no_folder() { return IoError{std::make_error_code(std::errc::invalid_argument), std::string(kNoFolderText)}; }

// The folder the store, its lock and its temporary files lie in; none for an
// empty path or a file-system root. A bare file name lies in the current folder.
std::optional<fs::path> store_folder(const fs::path& store_path) {
  if (!store_path.has_relative_path()) return std::nullopt;
  fs::path parent = store_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, IoError> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError{ec, {}});
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void StoreLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing ends the flock
  fd_ = -1;
}

std::expected<StoreLock, IoError> lock_store_file(const fs::path& store_path) {
  auto folder = store_folder(store_path);
  if (!folder) return std::unexpected(no_folder());
  if (auto made = make_folder(*folder); !made) return std::unexpected(made.error());
  const fs::path lock_path = *folder / kLockFileName;
  // Opened without waiting: a named pipe in the lock file's place would hold
  // a plain open until some reader came. flock still blocks as it should.
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(sys_error(errno));
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(err));
  }
  return StoreLock(fd);
}

std::optional<StoreFile> read_store_file(const fs::path& store_path) {
  auto loaded = load_store_file(store_path);
  return loaded ? *loaded : std::nullopt;
}

std::expected<std::optional<StoreFile>, IoError> load_store_file(const fs::path& store_path) {
  // The shared whole-file read opens without waiting and takes regular files
  // only: a named pipe in the file's place would hold a plain open for good,
  // and a device such as /dev/zero would never end.
  auto bytes = vcs::read_whole_file(store_path);
  if (!bytes) return std::unexpected(IoError{bytes.error(), {}});
  if (!*bytes) return std::optional<StoreFile>();
  return parse_store_file(**bytes);
}

std::expected<void, IoError> write_store_file(const fs::path& store_path, const std::optional<StoreFile>& store) {
  if (!store) {
    // unlink, not remove: an empty folder in the file's place must fail, not go.
    if (::unlink(store_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys_error(errno));
    return {};
  }
  const std::string bytes = serialize_store_file(*store);
  // The reader refuses such a file whole; keep the old one instead.
  if (!git::is_valid_utf8(bytes)) return std::unexpected(not_utf8());
  auto folder = store_folder(store_path);
  if (!folder) return std::unexpected(no_folder());
  if (auto made = make_folder(*folder); !made) return std::unexpected(made.error());
  const std::uint64_t n = g_write_counter.fetch_add(1);
  const fs::path tmp =
      *folder / (std::string(kStoreFileName) + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sys_error(errno));
  auto written = write_all(fd, bytes);
  // Data on disk before the rename: a crash right after it would otherwise
  // leave an empty store, which reads as none and forgets the conflicts.
  if (written && ::fsync(fd) != 0) written = std::unexpected(sys_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(sys_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(written.error());
  }
  if (::rename(tmp.c_str(), store_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(err));
  }
  // Makes the rename durable; the new file is in place either way, so a
  // folder that refuses fsync is no failure of the write.
  if (int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tw2::merge_store
