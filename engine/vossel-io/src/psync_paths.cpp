// The positional synchronous backend: status queries, renames, removals,
// directory creation, permissions and copies.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "psync_util.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::io {

using namespace psync;

namespace {

// Takes the call's return code and reads errno at once, so the system call belongs directly in the
// argument: in rename and sync_file_system that puts the read ahead of the lock or descriptor
// being released, which could change errno.
IoResult<void> check(int rc) {
  if (rc == 0) return {};
  return std::unexpected(IoError::from_errno(errno));
}

// Shared by the status queries. With follow set, a symlink is resolved and a dangling one fails
// with ENOENT; without it, the link itself is described.
IoResult<struct stat> stat_path(const std::string& path, bool follow) {
  // c_str() ends at the first NUL for the kernel, so a path with an embedded NUL would otherwise
  // name a different, shorter path.
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

}  // namespace

IoResult<FileMetadata> PsyncBackend::metadata(const std::string& path) const {
  auto st = stat_path(path, true);
  if (!st) return std::unexpected(st.error());
  return file_metadata_from(*st);
}

IoResult<FileStatus> PsyncBackend::file_stat(const std::string& path) const {
  auto st = stat_path(path, true);
  if (!st) return std::unexpected(st.error());
  return file_status_from(*st);
}

IoResult<FileStatus> PsyncBackend::symlink_stat(const std::string& path) const {
  auto st = stat_path(path, false);
  if (!st) return std::unexpected(st.error());
  return file_status_from(*st);
}

// The answer is the same for every path; the argument is ignored and the disk is not consulted.
std::uint8_t PsyncBackend::case_sensitivity(const std::string&) const { return 2; }

IoResult<PathIdentity> PsyncBackend::path_identity(const std::string& source, const std::string& destination) const {
  if (auto ok = refuse_nul(source); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_nul(destination); !ok) return std::unexpected(ok.error());
  // ENOTDIR counts as absent too: if "a" is a regular file, looking up "a/b" gives ENOTDIR rather
  // than ENOENT.
  auto absent = [](const IoError& e) { return e.is_os(ENOENT) || e.is_os(ENOTDIR); };
  auto src = stat_path(source, true);
  if (!src) {
    // The source is looked up first, so when both paths are absent the result is SourceMissing,
    // not Different.
    if (absent(src.error())) return PathIdentity::SourceMissing;
    return std::unexpected(src.error());
  }
  auto dst = stat_path(destination, true);
  if (!dst) {
    if (absent(dst.error())) return PathIdentity::Different;
    return std::unexpected(dst.error());
  }
  // Inode numbers are unique only within one device, so both must match: device 5 inode 10 and
  // device 6 inode 10 are Different. Hard links to one file, and symlinks resolving to it, are
  // Same.
  return src->st_dev == dst->st_dev && src->st_ino == dst->st_ino ? PathIdentity::Same : PathIdentity::Different;
}

IoResult<void> PsyncBackend::rename(const std::string& from, const std::string& to) const {
  // Queued with the destination folder's creates and renames (psync_io.cpp).
  if (auto ok = refuse_nul(from); !ok) return ok;
  if (auto ok = refuse_nul(to); !ok) return ok;
  std::lock_guard hold(psync::folder_name_lock(to));
  return check(::rename(from.c_str(), to.c_str()));
}

IoResult<void> PsyncBackend::remove_file(const std::string& path) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  // unlink removes a symlink itself, never its target, and refuses directories.
  return check(::unlink(path.c_str()));
}

IoResult<void> PsyncBackend::remove_dir(const std::string& path) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  // rmdir takes only an empty directory; contents make it fail.
  return check(::rmdir(path.c_str()));
}

IoResult<void> PsyncBackend::sync_directory(const std::string& path) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  auto fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer(*fd);
  return full_flush(*fd);
}

IoResult<void> PsyncBackend::sync_file_system(const std::string& path) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  auto fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer(*fd);
  // The path only selects the file system: syncfs writes back everything on the one that holds the
  // open directory.
  return check(::syncfs(*fd));
}

IoResult<void> PsyncBackend::set_permissions(const std::string& path, std::uint16_t mode) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  return check(::chmod(path.c_str(), mode));
}

namespace {

// Tries the full path first and climbs only on ENOENT, so an existing parent costs a single mkdir.
// Parents are then made on the way back down, with 0777 narrowed by the umask.
IoResult<void> mkdir_recursive(const std::string& path) {
  if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  errno = 0;
  if (err == ENOENT) {
    // Starting at size - 2 skips a trailing slash: "a/b/c" searches from index 3 and yields the
    // parent "a/b", while "a/b/" searches from index 2 and yields "a". A slash at index 0 means
    // the parent is the root, which needs no creating.
    auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash != 0) {
      if (auto r = mkdir_recursive(path.substr(0, slash)); !r) return r;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
  }
  // errno was cleared above, so it is nonzero here only if the second mkdir failed; otherwise the
  // first error stands. It is saved before stat can overwrite it.
  const int last = errno == 0 ? err : errno;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(IoError::from_errno(last));
}

}  // namespace

IoResult<void> PsyncBackend::create_dir_all(const std::string& raw) const {
  if (auto ok = refuse_nul(raw); !ok) return ok;
  std::string path = raw;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A failure while making a parent returns from the recursion without testing the full path,
  // which is why the path is tested again below.
  auto r = mkdir_recursive(path);
  if (r) return r;
  // Someone may have made it meanwhile; a directory now is success.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return r;
}

IoResult<void> PsyncBackend::make_dir_writable(const std::string& path) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  // The check and the change both go through this descriptor, so they act on the same directory
  // even if the name is replaced meanwhile. O_NOFOLLOW refuses a symlink as the last component.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if ((st.st_mode & 0200) != 0) return {};
  // The mask drops the file type bits and keeps the rest: 0555 becomes 0755.
  return check(::fchmod(fd, (st.st_mode & 07777) | 0200));
}

namespace {

IoResult<std::uint64_t> copy_data(int in, int out, std::uint64_t size) {
  // A clone shares the blocks where the file system allows it.
  if (::ioctl(out, FICLONE, in) == 0) return size;
  std::uint64_t copied = 0;
  bool use_range = true;
  while (use_range) {
    // Null offsets make the call use and advance both descriptors' own positions, so each round
    // continues where the last stopped, at most 1 GiB at a time.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;
    if (errno == EINTR) continue;
    // Falling back is allowed only before any byte has moved, while both positions are still at
    // the start; the same error later is returned as a failure.
    if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                        errno == EPERM)) {
      use_range = false;
      break;
    }
    return std::unexpected(IoError::from_errno(errno));
  }
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return copied;
    std::size_t done = 0;
    // write may accept less than asked: of 1048576 bytes read, a first write of 400000 leaves
    // 648576 for the next round.
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (w == 0) return std::unexpected(IoError::fixed(IoErrorKind::WriteZero, "failed to write whole buffer"));
      done += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

IoResult<std::uint64_t> PsyncBackend::copy(const std::string& from, const std::string& to) const {
  if (auto ok = refuse_nul(from); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_nul(to); !ok) return std::unexpected(ok.error());
  // Opened without waiting: a named pipe in the working copy would hold a
  // blocking open, and a pool thread, until a writer came.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(IoError::from_errno(errno));
  FdCloser in_closer(in);
  struct stat st;
  if (::fstat(in, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Only a regular file gets this far, so O_NONBLOCK is no longer needed and is cleared before the
  // data is read.
  if (::fcntl(in, F_SETFL, 0) != 0) return std::unexpected(IoError::from_errno(errno));
  // The destination's whole content is replaced, so it is replaced atomically.
  auto created = create_temp_beside(to, st.st_mode & 07777);
  if (!created) return std::unexpected(created.error());
  const std::string temp = created->path;
  const int out = created->fd;
  IoResult<std::uint64_t> result;
  {
    FdCloser out_closer(out);
    result = copy_data(in, out, static_cast<std::uint64_t>(st.st_size));
    // fchmod ignores the umask, so the copy gets exactly the source's permission bits. It runs
    // before the flush and the rename, so the destination name never shows a half-prepared file.
    if (result && ::fchmod(out, st.st_mode & 07777) != 0) result = std::unexpected(IoError::from_errno(errno));
    // A rename over an existing file waits for the copy, as a whole-file
    // write does: a crash could otherwise leave that file empty.
    if (result && holds_regular_file(to))
      if (auto r = full_flush(out); !r) result = std::unexpected(r.error());
  }
  // Reached only after the inner block has closed the descriptor. Until this rename succeeds, the
  // old destination is untouched, and any failure removes the temporary file instead.
  if (result && ::rename(temp.c_str(), to.c_str()) != 0) result = std::unexpected(IoError::from_errno(errno));
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  remove_stale_temps(to);
  return result;
}

}  // namespace vossel::io
