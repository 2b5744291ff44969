// The positional synchronous backend: opens, whole-file reads and writes,
// positional transfers and flushes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <set>
#include <signal.h>
#include <string_view>

#include "psync_util.hpp"
#include "vossel/base/random_bytes.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::io {

namespace psync {

IoResult<void> refuse_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(IoError::fixed(IoErrorKind::InvalidInput, "path contains a NUL byte"));
}

int open_flags(const FileOpenOptions& o) {
  int flags = O_CLOEXEC;
  if (o.read && o.write)
    flags |= O_RDWR;
  else if (o.write)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (o.create_new)
    flags |= O_CREAT | O_EXCL;
  else if (o.create)
    flags |= O_CREAT;
  if (o.truncate) flags |= O_TRUNC;
  return flags | o.custom_flags;
}

IoResult<int> open_retrying(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<int> open_temp_no_follow(const std::string& temp, int flags) {
  auto fd = open_retrying(temp, flags | O_NOFOLLOW, 0666);
  if (fd || !fd.error().is_os(ELOOP)) return fd;
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fd;
  return open_retrying(temp, flags | O_NOFOLLOW, 0666);
}

// Gives the open file the execute bits `executable` says, from the mode in
// `st`, which is updated to match.
IoResult<void> set_execute_bits(int fd, struct stat& st, std::optional<bool> executable) {
  constexpr mode_t kAllExecute = S_IXUSR | S_IXGRP | S_IXOTH;
  if (!executable || ((st.st_mode & S_IXUSR) != 0) == *executable) return {};
  const mode_t mode = *executable ? (st.st_mode | kAllExecute) : (st.st_mode & ~kAllExecute);
  if (::fchmod(fd, mode & 07777) != 0) return std::unexpected(IoError::from_errno(errno));
  st.st_mode = (st.st_mode & S_IFMT) | (mode & 07777);
  return {};
}

bool holds_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoResult<void> full_flush(int fd) {
  // The Linux counterpart of the device-cache flush: fsync writes the file
  // and asks the device to make it durable.
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

void flush_parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (slash == std::string::npos && path.empty()) return;
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort
  ::fsync(fd);
  ::close(fd);
}

IoResult<void> read_fully_at(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset,
                             const char* eof_message) {
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(length - done, kMaxTransfer);
    ssize_t n = ::pread(fd, data + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::fixed(IoErrorKind::UnexpectedEof, eof_message));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> write_fully_at(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset,
                              const char* zero_message) {
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(length - done, kMaxTransfer);
    ssize_t n = ::pwrite(fd, data + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::fixed(IoErrorKind::WriteZero, zero_message));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> write_gathered(int fd, const WriteBuffers& buffers) {
  const std::size_t total = write_buffers_size(buffers);
  std::size_t written = 0;
  while (written < total) {
    auto pieces = gather_pieces(buffers, written, kMaxIovecs);
    ssize_t n = ::pwritev(fd, pieces.data(), static_cast<int>(pieces.size()), static_cast<off_t>(written));
    if (n < 0) return std::unexpected(IoError::from_errno(errno));  // vectored calls are not retried
    if (n == 0) return std::unexpected(IoError::fixed(IoErrorKind::WriteZero, "file refused further writes"));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

std::uint64_t random_token() {
  // From the kernel: names of processes that share a pid (one killed, a
  // later one) still differ.
  std::uint64_t token = 0;
  base::fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&token), sizeof token));
  return token;
}

std::string temp_path_for(const std::string& target) {
  char token[17];
  std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(random_token()));
  const std::string suffix = "." + std::to_string(::getpid()) + "." + token + ".tmp";
  // A target whose name leaves no room for the suffix lends only the part
  // that fits, cut at a character boundary, or a name the file system takes
  // could not be written. The sweep below never matches such a name.
  const std::size_t name_start = target.find_last_of('/') + 1;  // 0 without a slash
  std::size_t keep = target.size();
  if (keep - name_start + suffix.size() > NAME_MAX) {
    keep = name_start + (NAME_MAX - suffix.size());
    while (keep > name_start && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
  }
  return target.substr(0, keep) + suffix;
}

// A temporary name as `temp_path_for` makes them ("<target>.<pid>.<token>
// .tmp", the token hexadecimal digits, an older counter's decimal digits
// included): the target's name and the writer's pid; pid 0 for any other name.
struct TempName {
  std::string_view target;
  pid_t owner = 0;
};

TempName parse_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return {};
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const auto token_dot = stem.rfind('.');
  if (token_dot == std::string_view::npos || token_dot + 1 == stem.size()) return {};
  const std::string_view token = stem.substr(token_dot + 1);
  const auto pid_dot = stem.rfind('.', token_dot == 0 ? 0 : token_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == 0 || token_dot - pid_dot - 1 == 0 || token_dot - pid_dot - 1 > 9)
    return {};
  const std::string_view pid_text = stem.substr(pid_dot + 1, token_dot - pid_dot - 1);
  if (pid_text.find_first_not_of("0123456789") != std::string_view::npos ||
      token.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return {};
  return TempName{stem.substr(0, pid_dot), static_cast<pid_t>(std::stol(std::string(pid_text)))};
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool older_than(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

}  // namespace

IoResult<TempFile> create_temp_beside(const std::string& target, mode_t mode) {
  constexpr int kAttempts = 64;
  for (int attempt = 0;; ++attempt) {
    TempFile temp{temp_path_for(target), -1};
    auto fd = open_retrying(temp.path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd) {
      temp.fd = *fd;
      return temp;
    }
    if (!fd.error().is_os(EEXIST) || attempt + 1 == kAttempts) return std::unexpected(fd.error());
  }
}

void remove_stale_temps(const std::string& target) {
  // One sweep per folder and process: the folders may hold many files, and
  // a sweep lists the whole folder.
  static std::mutex lock;
  static std::set<std::string> swept;
  const auto slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  {
    std::lock_guard guard(lock);
    if (!swept.insert(folder).second) return;
  }
  struct stat written {};
  if (::stat(target.c_str(), &written) != 0) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::set<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
  const pid_t self = ::getpid();
  for (const std::string& name : names) {
    const TempName temp = parse_temp_name(name);
    // Only files beside the target they were written for: nothing that
    // merely looks like a temporary name is touched.
    if (temp.owner <= 0 || temp.owner == self || !names.contains(std::string(temp.target)) ||
        !process_gone(temp.owner))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Older than what was just written: never a file a write in flight
    // still needs.
    if (older_than(st, written)) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace psync

using namespace psync;

IoResult<SharedFd> PsyncBackend::open(const std::string& path, const FileOpenOptions& options) const {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  const int flags = open_flags(options);
  // A create adds a name to the folder: it queues with the folder's other
  // creates and renames instead of spinning on the system's folder lock.
  auto fd = [&] {
    if ((flags & O_CREAT) == 0) return open_retrying(path, flags, 0666);
    std::lock_guard hold(folder_name_lock(path));
    return open_retrying(path, flags, 0666);
  }();
  if (!fd) return std::unexpected(fd.error());
  return std::make_shared<const base::UniqueFd>(*fd);
}

IoResult<OpenWithHead> PsyncBackend::open_and_read_head(const std::string& path, const FileOpenOptions& options,
                                                        std::uint64_t limit) const {
  auto fd = open(path, options);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat((*fd)->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
  Bytes head(static_cast<std::size_t>(want));
  if (auto r = read_fully_at((*fd)->get(), head.data(), head.size(), 0, "file shrank while reading"); !r)
    return std::unexpected(r.error());
  return OpenWithHead{std::move(*fd), file_metadata_from(st), std::move(head)};
}

IoResult<void> PsyncBackend::write_buffers(const std::string& path, const FileOpenOptions& options,
                                           const WriteBuffers& buffers, bool sync,
                                           const WritePlacement& placement) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  if (auto ok = refuse_nul(placement.temp_path); !ok) return ok;
  if (placement.in_place) {
    auto fd = open_retrying(path, open_flags(options), 0666);
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer(*fd);
    if (auto r = write_gathered(*fd, buffers); !r) return r;
    if (sync)
      if (auto r = full_flush(*fd); !r) return r;
    closer.close();
    if (sync) flush_parent_directory(path);
    return {};
  }
  const std::string temp = placement.temp_path.empty() ? path + ".tmp" : placement.temp_path;
  auto fd = open_temp_no_follow(temp, open_flags(options));
  if (!fd) return std::unexpected(fd.error());
  IoResult<void> result;
  {
    FdCloser closer(*fd);
    result = write_gathered(*fd, buffers);
    // The content must be durable before the rename makes it visible, or a
    // crash could leave the target empty: always flushed.
    if (result) result = full_flush(*fd);
  }
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = std::unexpected(IoError::from_errno(errno));
  if (!result) {
    ::unlink(temp.c_str());  // its own failure is ignored
    return result;
  }
  if (sync) flush_parent_directory(path);
  return {};
}

IoResult<Bytes> PsyncBackend::read_whole_file(const std::string& path, const BufferSource& source) const {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  // Without O_NONBLOCK a named pipe nobody writes to would hold the pool
  // thread in open(2) for good; it reads as its size, nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // not retried
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(IoError::fixed(IoErrorKind::IsADirectory, "is a directory, not a file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kWholeFileLimit)
    return std::unexpected(IoError::fixed(IoErrorKind::InvalidInput, whole_file_limit_message(size)));
  Bytes bytes = source ? source(static_cast<std::size_t>(size)) : Bytes(static_cast<std::size_t>(size));
  if (auto r = read_fully_at(fd, bytes.data(), bytes.size(), 0, "file shrank while reading"); !r)
    return std::unexpected(r.error());
  return bytes;
}

IoResult<FileMetadata> PsyncBackend::write_whole_file(const std::string& path, std::span<const std::uint8_t> data,
                                                      bool sync) const {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  // Written beside the target under a name of its own, so that concurrent
  // writers of one target, and files a killed writer left, never meet.
  auto created = create_temp_beside(path, 0666);
  if (!created) return std::unexpected(created.error());
  const std::string temp = created->path;
  const int* fd = &created->fd;
  IoResult<FileMetadata> result;
  {
    FdCloser closer(*fd);
    // The file that is replaced keeps its permission bits, as a rewrite in
    // place keeps them: a private file stays private, an executable one
    // executable. Set-id bits are not carried over to new content.
    struct stat replaced;
    if (::stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
        ::fchmod(*fd, replaced.st_mode & 0777) != 0)
      result = std::unexpected(IoError::from_errno(errno));
    std::size_t done = 0;
    while (done < data.size() && result) {
      ssize_t n = ::write(*fd, data.data() + done, std::min(data.size() - done, kMaxTransfer));
      if (n < 0) {
        if (errno == EINTR) continue;
        result = std::unexpected(IoError::from_errno(errno));
      } else if (n == 0) {
        result = std::unexpected(IoError::fixed(IoErrorKind::WriteZero, "failed to write whole buffer"));
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    // Unless asked, only a rename over an existing file waits for the
    // content: a crash could otherwise leave that file empty, losing the old
    // content as well as the new.
    if (result && (sync || holds_regular_file(path)))
      if (auto r = full_flush(*fd); !r) result = std::unexpected(r.error());
    if (result) {
      struct stat st;
      if (::fstat(*fd, &st) != 0)
        result = std::unexpected(IoError::from_errno(errno));
      else
        result = file_metadata_from(st);
    }
  }
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = std::unexpected(IoError::from_errno(errno));
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  if (sync) flush_parent_directory(path);
  remove_stale_temps(path);
  return result;
}

namespace psync {

// The names of one folder change one at a time: the system takes the
// folder's lock for every create, rename and removal in it, and threads that
// wait for it spin on it, burning a processor each (realizing 100,000 small
// files into a few folders took 17 times the CPU time of `git checkout`,
// nearly all of it spinning there). Writers of one folder therefore queue
// here and sleep instead; the data writes and syncs between stay parallel.
// Folders map to a fixed set of locks by a hash of their path, so two
// folders may share one: they then merely take turns.
class FolderNameLocks {
 public:
  std::mutex& of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    return locks_[std::hash<std::string_view>()(folder) % locks_.size()];
  }

 private:
  std::array<std::mutex, 256> locks_;
};

std::mutex& folder_name_lock(const std::string& path) {
  static FolderNameLocks* locks = new FolderNameLocks();  // outlives static destruction
  return locks->of(path);
}

// The file a rename is about to replace, held open across the rename: the
// system then frees it (its blocks, and with discard the device's copy) when
// this hold closes, after the folder's turn, instead of inside the rename
// while the folder's other writers wait for their turn.
class ReplacedFileHold {
 public:
  explicit ReplacedFileHold(const std::string& path) : fd_(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}
  ~ReplacedFileHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReplacedFileHold(const ReplacedFileHold&) = delete;
  ReplacedFileHold& operator=(const ReplacedFileHold&) = delete;

 private:
  int fd_;
};

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A file without a name in the folder of `path`; none where the file
// system cannot make one.
std::optional<int> open_unnamed_beside(const std::string& path) {
  const std::string folder = folder_of(path);
  for (;;) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::nullopt;
  }
}

// Names the unnamed file `fd` as `temp`, replacing a file a killed writer
// left there.
bool name_unnamed_file(int fd, const std::string& temp) {
  const std::string handle = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST || ::unlink(temp.c_str()) != 0) return false;
  }
  return false;
}

// A flushed replacement written into a file without a name, which takes its
// names only once flushed: the flush of a newly named file also writes its
// folder (on a file system without a journal, every writer of a folder then
// rewrote that one folder and queued on it), an unnamed file's flush only the
// file. The folders stay the caller's to sync, as with a named temporary
// file. None when the system makes no unnamed files or cannot name one: the
// caller then writes through the named temporary file.
std::optional<IoResult<FileMetadata>> replace_through_unnamed(const PsyncBackend& backend, const std::string& path,
                                                              const std::string& temp,
                                                              std::span<const std::uint8_t> data,
                                                              std::optional<bool> executable) {
  // Made in the folder's turn, as a named file is: the system's allocation
  // of a new file spins as a create does.
  auto fd = [&] {
    std::lock_guard hold(folder_name_lock(path));
    return open_unnamed_beside(path);
  }();
  if (!fd) return std::nullopt;
  FdCloser closer(*fd);
  struct stat st;
  if (auto r = backend.write_all_at(*fd, data, 0); !r) return IoResult<FileMetadata>(std::unexpected(r.error()));
  if (::fstat(*fd, &st) != 0) return IoResult<FileMetadata>(std::unexpected(IoError::from_errno(errno)));
  if (auto r = set_execute_bits(*fd, st, executable); !r) return IoResult<FileMetadata>(std::unexpected(r.error()));
  if (auto r = full_flush(*fd); !r) return IoResult<FileMetadata>(std::unexpected(r.error()));
  const ReplacedFileHold replaced(path);
  {
    std::lock_guard hold(folder_name_lock(path));
    if (!name_unnamed_file(*fd, temp)) return std::nullopt;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      return IoResult<FileMetadata>(std::unexpected(IoError::from_errno(error)));
    }
  }
  // Described once named: its link count and change time are the final ones.
  if (::fstat(*fd, &st) != 0) return IoResult<FileMetadata>(std::unexpected(IoError::from_errno(errno)));
  return IoResult<FileMetadata>(file_metadata_from(st));
}

}  // namespace psync

IoResult<FileMetadata> PsyncBackend::replace_file(const std::string& path, const std::string& temp,
                                                  std::span<const std::uint8_t> data, std::optional<bool> executable,
                                                  bool sync) const {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_nul(temp); !ok) return std::unexpected(ok.error());
  if (sync)
    if (auto replaced = replace_through_unnamed(*this, path, temp, data, executable)) return std::move(*replaced);
  std::mutex& names = folder_name_lock(path);  // `temp` lies in the same folder
  IoResult<int> fd = [&] {
    std::lock_guard hold(names);
    return open_temp_no_follow(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  }();
  if (!fd) return std::unexpected(fd.error());
  IoResult<FileMetadata> result;
  {
    FdCloser closer(*fd);
    struct stat st;
    if (auto r = write_all_at(*fd, data, 0); !r) {
      result = std::unexpected(r.error());
    } else if (::fstat(*fd, &st) != 0) {
      result = std::unexpected(IoError::from_errno(errno));
    } else {
      // A temporary file a killed writer left keeps its mode through the
      // truncation: the bits are set from what is there, not assumed.
      if (auto r = set_execute_bits(*fd, st, executable); !r) result = std::unexpected(r.error());
      if (result && sync)
        if (auto r = full_flush(*fd); !r) result = std::unexpected(r.error());
      if (result) result = file_metadata_from(st);
    }
  }
  const ReplacedFileHold replaced(path);
  std::lock_guard hold(names);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = std::unexpected(IoError::from_errno(errno));
  if (!result) ::unlink(temp.c_str());  // its own failure is ignored
  return result;
}

IoResult<Bytes> PsyncBackend::read_exact_at(int fd, std::size_t length, std::uint64_t offset,
                                            const BufferSource& source) const {
  Bytes bytes = source ? source(length) : Bytes(length);
  if (length == 0) return bytes;
  if (auto r = read_fully_at(fd, bytes.data(), length, offset, "file ended before the requested read length"); !r)
    return std::unexpected(r.error());
  return bytes;
}

IoResult<void> PsyncBackend::read_into_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) const {
  if (into.empty()) return {};
  return read_fully_at(fd, into.data(), into.size(), offset, "file ended before the requested read length");
}

IoResult<std::size_t> PsyncBackend::read_vectored_at(int fd, SegmentedBuffer& buffer, std::size_t filled,
                                                     std::uint64_t offset) const {
  auto pieces = gather_pieces(buffer, filled, kMaxIovecs);
  if (pieces.empty()) return 0;
  ssize_t n = ::preadv(fd, pieces.data(), static_cast<int>(pieces.size()), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> PsyncBackend::read_cached_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < into.size()) {
    iovec piece{into.data() + done, into.size() - done};
    const ssize_t n = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not cached, or the flag is unknown here: the caller reads the rest the
    // blocking way.
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) break;
    return std::unexpected(IoError::from_errno(errno));
  }
  return done;
}

IoResult<void> PsyncBackend::write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  return write_fully_at(fd, bytes.data(), bytes.size(), offset, "file refused further writes");
}

IoResult<void> PsyncBackend::write_all_vectored_at(int fd, std::span<const iovec> pieces, std::uint64_t offset) const {
  std::vector<iovec> rest(pieces.begin(), pieces.end());
  std::size_t first = 0;
  while (first < rest.size()) {
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int count = static_cast<int>(std::min(rest.size() - first, kMaxIovecs));
    const ssize_t n = ::pwritev(fd, rest.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::fixed(IoErrorKind::WriteZero, "file refused further writes"));
    offset += static_cast<std::uint64_t>(n);
    // Past the pieces written whole, into the one written in part.
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    if (left > 0) {
      rest[first].iov_base = static_cast<std::uint8_t*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return {};
}

IoResult<FileMetadata> PsyncBackend::fd_metadata(int fd) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return file_metadata_from(st);
}

IoResult<void> PsyncBackend::set_len(int fd, std::uint64_t length) const {
  if (length > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(IoError::from_errno(EFBIG));
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> PsyncBackend::reserve(int fd, std::uint64_t length) const {
  if (length > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(IoError::from_errno(EFBIG));
  if (length == 0) return {};
  for (;;) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> PsyncBackend::sync(int fd) const { return full_flush(fd); }

PsyncBackend::WrittenFileEnd PsyncBackend::end_written_file(int fd, std::optional<bool> executable, bool sync) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {std::unexpected(IoError::from_errno(errno)), false};
  if (auto r = set_execute_bits(fd, st, executable); !r) return {std::unexpected(r.error()), false};
  if (sync)
    if (auto r = full_flush(fd); !r) return {std::unexpected(r.error()), true};
  return {file_metadata_from(st), false};
}

}  // namespace vossel::io
