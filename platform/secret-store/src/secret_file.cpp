// The owner-only fallback file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "tw2/secret_store/secret_store.hpp"

namespace tw2::secret_store {
namespace {

// Larger files are not secrets of ours; refusing them bounds the read.
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

SecretStoreError failed(std::string what, int error) {
  return SecretStoreError{SecretStoreError::Kind::Failed, std::move(what) + ": " + std::strerror(error)};
}

// Owns one descriptor and closes it when the scope ends, so the early returns below need no
// cleanup of their own. Copying is deleted because two owners would close the same number twice. A
// negative value means nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes early so that the caller sees the result, which the destructor drops. The descriptor is
  // forgotten even when close fails, so the destructor can't close a number that may since belong
  // to another file.
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked: with 10 bytes and a first write of 4, the loop goes on
// at offset 4 with 6 left. On false, errno still holds the cause.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, SecretStoreError> ensure_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST counts as success, and parents that
  // already exist keep their mode.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failed("creating " + partial.string(), errno));
  }
  struct stat st {};
  // lstat looks at the last component itself, so a symbolic link to a folder fails the next check.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(failed("examining " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(failed(folder.string() + " is not a folder", ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(failed(folder.string() + " belongs to another user", EPERM));
  // A folder of ours that others may enter is closed rather than refused: the
  // engine's data folder may predate this layer with the usual 0755.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(failed("restricting " + folder.string(), errno));
  return {};
}

std::expected<std::optional<SecretBytes>, SecretStoreError> read_secret_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>{};
    return std::unexpected(failed("opening " + path.string(), errno));
  }
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed("examining " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failed(path.string() + " is not a regular file", EINVAL));
  if (st.st_uid != ::geteuid()) return std::unexpected(failed(path.string() + " belongs to another user", EPERM));
  if ((st.st_mode & 077) != 0) return std::unexpected(failed(path.string() + " is open to other users", EPERM));
  if (static_cast<std::size_t>(st.st_size) > kMaxSecretFileBytes)
    return std::unexpected(failed(path.string() + " is too large for a secret", EFBIG));
  // The spare byte lets an unchanged file end without growing the buffer: 32 bytes get a buffer of
  // 33, the first read leaves one free, and the next returns 0.
  SecretBytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("reading " + path.string(), errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A full buffer must grow before the next read, since a read of length 0 would return 0 and
    // pass for the end of the file. A file that grew past a buffer already above the limit is
    // refused.
    if (have == out.size()) {
      if (out.size() > kMaxSecretFileBytes) return std::unexpected(failed(path.string() + " is too large", EFBIG));
      out.resize(out.size() * 2);
    }
  }
  out.resize(have);
  return std::optional<SecretBytes>(std::move(out));
}

std::expected<void, SecretStoreError> write_secret_file(const std::filesystem::path& path, const SecretBytes& secret) {
  // A bare file name has an empty parent, which stands for the current folder.
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (auto ok = ensure_private_folder(folder); !ok) return ok;
  // The temporary file sits beside its target because rename can't cross file systems.
  const std::filesystem::path temp = std::filesystem::path(path.string() + ".new");
  // The error number arrives by value, so unlink can't overwrite it before the message is built.
  auto fail_and_remove = [&](std::string what, int error) {
    ::unlink(temp.c_str());
    return std::unexpected(failed(std::move(what), error));
  };
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Removal runs here too: if a symbolic link holds the temporary name, the open fails and unlink
  // takes away the link, not its target.
  if (fd.get() < 0) return fail_and_remove("creating " + temp.string(), errno);
  // A temporary file left by an earlier run may carry wider permissions.
  if (::fchmod(fd.get(), 0600) != 0) {
    auto e = fail_and_remove("restricting " + temp.string(), errno);
    e.error().kind = SecretStoreError::Kind::Unrestricted;
    return e;
  }
  if (!write_all(fd.get(), secret.data(), secret.size())) return fail_and_remove("writing " + temp.string(), errno);
  // Content is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose data never reached the device.
  if (::fsync(fd.get()) != 0) return fail_and_remove("flushing " + temp.string(), errno);
  if (fd.close_now() != 0) return fail_and_remove("closing " + temp.string(), errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_and_remove("renaming over " + path.string(), errno);
  // The rename is a change to the folder, so the folder needs its own flush to make the new name
  // last.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    // The new secret is already at `path` by now, so nothing is removed and the separate kind
    // tells the caller so.
    SecretStoreError e = failed("flushing " + folder.string(), errno);
    e.kind = SecretStoreError::Kind::FolderNotFlushed;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace tw2::secret_store
