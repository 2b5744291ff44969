/*
 * Reproduces single source entries at a destination path: regular files by sharing blocks
 * (FICLONE) or copying data, symbolic links by making a new link with the same target, directories
 * by mkdir with the mode the caller gives. Sources are looked up by name below an open directory
 * descriptor, without following a link at that name, while destinations go by path. A file
 * operation opens the source, creates the destination exclusively, moves the data and sets mode
 * and times last; a failure after the creation removes the destination again. Errors carry no path
 * prefix, so callers add it.
 */
#include "vossel/io/clone_entry.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "walk_sys.hpp"

namespace vossel::io {
namespace {

using walk_sys::Fd;

// The source opened for reading, or the news that it is a symbolic link.
struct OpenedSource {
  // Empty when `is_symlink` is set, because O_NOFOLLOW refuses to open a link.
  Fd fd;
  bool is_symlink = false;
};

bool is_reproducible_mode(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode); }

// The entry vanished or is no longer of a kind the walk reproduces.
bool source_vanished(const SourceLocation& source) {
  struct stat st;
  // The name is passed as a C string, so its data must be followed by a NUL byte; the view's
  // length is not consulted.
  if (::fstatat(source.directory_fd, source.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return WalkError::from_errno(errno).is_vanished();
  }
  return !is_reproducible_mode(st.st_mode);
}

WalkResult<OpenedSource> open_clone_source(const SourceLocation& source) {
  if (walk_sys::has_nul(source.name)) return std::unexpected(walk_sys::nul_in_name());
  // Non-blocking, so that a fifo put in the file's place never blocks the walk.
  Fd fd(walk_sys::openat_retrying(source.directory_fd, source.name.data(),
                                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Saved at once, since the fstatat in source_vanished can overwrite errno.
    const int error = errno;
    // ELOOP is how O_NOFOLLOW reports a symbolic link at the final name. It is returned as a
    // success so that callers recreate the link instead of failing.
    if (error == ELOOP) return OpenedSource{Fd(), true};
    WalkError failure = WalkError::from_errno(error);
    // Some kinds fail to open with an errno that does not say "vanished": a socket gives ENXIO.
    // The second look at the entry turns that into NotFound, which walks can pass over.
    if (!failure.is_vanished() && source_vanished(source)) {
      return std::unexpected(WalkError::fixed(WalkErrorKind::NotFound, std::string(kNoLongerFileMessage)));
    }
    return std::unexpected(std::move(failure));
  }
  struct stat st;
  // Checks the open descriptor and not the name, so replacing the entry after the open cannot
  // change which file is judged and then read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(walk_sys::last_error());
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(WalkError::fixed(WalkErrorKind::IsADirectory, std::string(kDirectoryNowMessage)));
  }
  // A fifo gets this far because the non-blocking open succeeds on it; it is reported as NotFound
  // like a file that is gone.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(WalkError::fixed(WalkErrorKind::NotFound, std::string(kNoLongerFileMessage)));
  }
  return OpenedSource{std::move(fd), false};
}

WalkResult<Fd> create_destination_file(const std::string& destination) {
  if (walk_sys::has_nul(destination)) return std::unexpected(walk_sys::nul_in_path());
  // O_EXCL makes an existing entry an error, even a dangling link, so discard_destination only
  // follows a creation made here. Mode 0600 keeps the contents private until copy_file_metadata
  // sets the source's bits.
  Fd fd(walk_sys::openat_retrying(AT_FDCWD, destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(walk_sys::last_error());
  return fd;
}

// The source's permission bits and access and modification times.
WalkResult<void> copy_file_metadata(int source_fd, int destination_fd) {
  // Must run after the data is in place: a later write would move the modification time and could
  // clear set-id bits.
  struct stat st;
  if (::fstat(source_fd, &st) != 0) return std::unexpected(walk_sys::last_error());
  if (::fchmod(destination_fd, st.st_mode & 07777) != 0) return std::unexpected(walk_sys::last_error());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(destination_fd, times) != 0) return std::unexpected(walk_sys::last_error());
  return {};
}

// Closes and removes a half-made destination, then hands back `error`.
WalkError discard_destination(Fd& destination_fd, const std::string& destination, WalkError error) {
  // `error` was built before this call, so the close and the unlink cannot disturb it through
  // errno. A failed unlink is ignored, and the first failure is the one reported.
  destination_fd.reset();
  ::unlink(destination.c_str());
  return error;
}

bool clone_refused(int error) {
  // The errors with which file systems say they cannot share blocks between
  // these two files (EINVAL and ENOTTY come from those without the ioctl).
  return error == EXDEV || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == ENOTTY ||
         error == ENOSYS;
}

// Matches clone_refused except for ENOTTY, which is an answer to an ioctl and not to
// copy_file_range.
bool copy_range_refused(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

WalkResult<void> write_all(int fd, const char* data, std::size_t size) {
  // A write may accept fewer bytes than asked, so the loop advances by what was taken. EINTR
  // repeats the same write, and a result of 0 is an error because the loop would otherwise never
  // end.
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(walk_sys::last_error());
    }
    if (written == 0) return std::unexpected(WalkError::fixed(WalkErrorKind::Other, "failed to write whole buffer"));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Copies from source offset `offset` to the end and returns only the bytes moved here, without
// `offset`. Writes go to the destination's current file position, so the caller must have left it
// at the matching place.
WalkResult<std::uint64_t> copy_by_reading(int source_fd, int destination_fd, std::uint64_t offset) {
  constexpr std::size_t kBufferSize = 128 * 1024;
  std::vector<char> buffer(kBufferSize);
  std::uint64_t copied = 0;
  for (;;) {
    // pread takes an explicit offset, so the source descriptor's own position neither matters nor
    // moves.
    const ssize_t got = ::pread(source_fd, buffer.data(), buffer.size(), static_cast<off_t>(offset + copied));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(walk_sys::last_error());
    }
    if (got == 0) return copied;
    auto written = write_all(destination_fd, buffer.data(), static_cast<std::size_t>(got));
    if (!written) return std::unexpected(std::move(written.error()));
    copied += static_cast<std::uint64_t>(got);
  }
}

}  // namespace

std::string_view clone_method_name(CloneMethod method) {
  switch (method) {
    case CloneMethod::Clonefile:
      return "clonefile";
    case CloneMethod::Ficlone:
      return "FICLONE";
    case CloneMethod::FsctlDuplicateExtentsToFile:
      return "FSCTL_DUPLICATE_EXTENTS_TO_FILE";
    case CloneMethod::Copy:
      return "copy";
  }
  return "copy";
}

// The Unsupported kind is what callers test to choose another way of copying; the text only names
// what failed.
WalkError cannot_clone_with(std::string_view what) {
  return WalkError::fixed(WalkErrorKind::Unsupported, "the filesystem cannot clone with " + std::string(what));
}

// Returns the total number of bytes copied. Auto tries copy_file_range and falls back to reading
// and writing; ReadWrite goes straight to the latter, and any other path reports a refusal as an
// error.
WalkResult<std::uint64_t> copy_file_data(int source_fd, int destination_fd, DataCopyPath path) {
  if (path == DataCopyPath::ReadWrite) return copy_by_reading(source_fd, destination_fd, 0);
  constexpr std::size_t kRangeChunk = std::size_t{1} << 30;
  loff_t offset = 0;
  for (;;) {
    // The kernel advances `offset` for the source, while the null output offset makes it advance
    // the destination's file position. The two stay in step, and the fallback below depends on
    // that.
    const ssize_t moved = ::copy_file_range(source_fd, &offset, destination_fd, nullptr, kRangeChunk, 0);
    if (moved < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (path == DataCopyPath::Auto && copy_range_refused(error)) {
        // If 1 GiB had moved before the refusal, `offset` is 1 GiB: reading resumes there, writing
        // continues at the destination's position, and the sum is the full length.
        auto rest = copy_by_reading(source_fd, destination_fd, static_cast<std::uint64_t>(offset));
        if (!rest) return rest;
        return static_cast<std::uint64_t>(offset) + *rest;
      }
      return std::unexpected(WalkError::from_errno(error));
    }
    if (moved == 0) {
      // Some file systems answer 0 at once for content they cannot move this
      // way; the size tells an empty file from such a refusal.
      if (offset == 0 && path == DataCopyPath::Auto) {
        struct stat st;
        if (::fstat(source_fd, &st) == 0 && st.st_size > 0) return copy_by_reading(source_fd, destination_fd, 0);
      }
      // A result of 0 after some progress is the end of the file, so `offset` equals the bytes
      // moved.
      return static_cast<std::uint64_t>(offset);
    }
  }
}

WalkResult<void> recreate_symlink_at(const SourceLocation& source, const std::string& destination) {
  if (walk_sys::has_nul(source.name)) return std::unexpected(walk_sys::nul_in_name());
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(source.directory_fd, source.name.data(), target.data(), target.size());
    if (length < 0) return std::unexpected(walk_sys::last_error());
    // readlinkat cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. A target of 255 bytes fits the first buffer; one of 256 fills it and is
    // read again with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (walk_sys::has_nul(destination)) return std::unexpected(walk_sys::nul_in_path());
  // symlink fails if the destination exists, so nothing is overwritten. The target text is used as
  // read, and a relative target therefore resolves from the new place.
  if (::symlink(target.c_str(), destination.c_str()) != 0) return std::unexpected(walk_sys::last_error());
  return {};
}

WalkResult<void> copy_file_at(const SourceLocation& source, const std::string& destination) {
  auto opened = open_clone_source(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The entry became a link after it was listed as a file; the link itself is reproduced, not the
  // file it points to.
  if (opened->is_symlink) return recreate_symlink_at(source, destination);
  auto created = create_destination_file(destination);
  if (!created) return std::unexpected(std::move(created.error()));
  Fd destination_fd = std::move(*created);
  auto copied = copy_file_data(opened->fd.get(), destination_fd.get());
  if (!copied) return std::unexpected(discard_destination(destination_fd, destination, std::move(copied.error())));
  auto metadata = copy_file_metadata(opened->fd.get(), destination_fd.get());
  // Data without the right mode and times counts as a failure, so the finished copy is removed as
  // well.
  if (!metadata) return std::unexpected(discard_destination(destination_fd, destination, std::move(metadata.error())));
  return {};
}

// Does not fall back to copying: a refused FICLONE comes back as Unsupported with the destination
// removed, and the caller decides whether to call copy_file_at.
WalkResult<void> clone_file_at(CloneMethod method, const SourceLocation& source, const std::string& destination) {
  switch (method) {
    case CloneMethod::Clonefile:
    case CloneMethod::FsctlDuplicateExtentsToFile:
      return std::unexpected(cannot_clone_with(clone_method_name(method)));
    case CloneMethod::Copy:
      return copy_file_at(source, destination);
    case CloneMethod::Ficlone:
      break;
  }
  auto opened = open_clone_source(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->is_symlink) return recreate_symlink_at(source, destination);
  auto created = create_destination_file(destination);
  if (!created) return std::unexpected(std::move(created.error()));
  Fd destination_fd = std::move(*created);
  if (::ioctl(destination_fd.get(), FICLONE, opened->fd.get()) != 0) {
    // Read before anything else runs, because discard_destination closes and unlinks.
    const int error = errno;
    // EXDEV, for two different file systems, becomes Unsupported; an error such as ENOSPC keeps
    // its number, since copying would not help.
    WalkError failure = clone_refused(error) ? cannot_clone_with(clone_method_name(method)) : WalkError::from_errno(error);
    return std::unexpected(discard_destination(destination_fd, destination, std::move(failure)));
  }
  auto metadata = copy_file_metadata(opened->fd.get(), destination_fd.get());
  if (!metadata) return std::unexpected(discard_destination(destination_fd, destination, std::move(metadata.error())));
  return {};
}

// Dispatches on the kind seen when the entry was listed, which may be out of date by now; the file
// and link branches each handle a change into the other.
WalkResult<void> clone_entry(CloneMethod method, EntryKind kind, const SourceLocation& source,
                             const std::string& destination) {
  switch (kind) {
    case EntryKind::Directory:
      // No whole-directory clone exists on this platform.
      if (method == CloneMethod::Clonefile || method == CloneMethod::FsctlDuplicateExtentsToFile) {
        return std::unexpected(cannot_clone_with(clone_method_name(method)));
      }
      return std::unexpected(cannot_clone_with("whole directories"));
    case EntryKind::File:
      return clone_file_at(method, source, destination);
    case EntryKind::Symlink: {
      auto linked = recreate_symlink_at(source, destination);
      // A name with a NUL byte would be looked up cut short at it.
      if (linked || walk_sys::has_nul(source.name)) return linked;
      struct stat st;
      // The link was replaced by a regular file after the listing, so readlinkat failed; the entry
      // is cloned as the file it now is. In other cases the link's own error is returned.
      if (::fstatat(source.directory_fd, source.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        return clone_file_at(method, source, destination);
      }
      return linked;
    }
    case EntryKind::Other:
      break;
  }
  return std::unexpected(WalkError::fixed(WalkErrorKind::NotFound, std::string(kNoLongerFileMessage)));
}

namespace {

// Splits a path into its parent part and final name the way paths are read
// elsewhere in the engine: trailing separators and "." components do not
// count, ".." has no name.
struct SplitPath {
  std::string parent;
  std::string name;
};

// Works on the text alone. "a/b/./" gives parent "a" and name "b", "b" gives parent ".", and "/b"
// gives parent "/". Empty text, "/", "." and a final ".." give no value.
std::optional<SplitPath> split_final_name(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    // Only a "." that is a whole component is dropped; the dot that ends "a." belongs to the name.
    // The loop then strips the separators before it.
    if (end >= 1 && path[end - 1] == '.' && (end == 1 || path[end - 2] == '/')) {
      // A trailing "." is no component; "./" at the very start is the current directory.
      if (end == 1) return std::nullopt;
      --end;
      continue;
    }
    break;
  }
  if (end == 0) return std::nullopt;
  // `end` is at least 1 here and path[end - 1] is part of the name, so the search finds the
  // separator before the name, if there is one.
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(start, end - start);
  if (name == "..") return std::nullopt;
  std::string parent;
  if (slash == std::string_view::npos) {
    parent = ".";
  } else {
    std::size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    parent = parent_end == 0 ? "/" : std::string(path.substr(0, parent_end));
  }
  return SplitPath{std::move(parent), std::string(name)};
}

}  // namespace

// Opens the parent directory and hands the final name to clone_file_at, so a link at that name is
// recreated while links in the parent part are followed.
WalkResult<void> clone_file_by_path(const std::string& source_path, const std::string& destination_path) {
  auto split = split_final_name(source_path);
  if (!split) return std::unexpected(WalkError::fixed(WalkErrorKind::InvalidInput, std::string(kNamesNoEntryMessage)));
  if (walk_sys::has_nul(split->parent)) return std::unexpected(walk_sys::nul_in_name());
  Fd parent(walk_sys::openat_retrying(AT_FDCWD, split->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(walk_sys::last_error());
  // The location borrows the name and the descriptor, so `split` and `parent` must outlive the
  // call below.
  const SourceLocation location{source_path, split->name, parent.get()};
  return clone_file_at(kPlatformCloneMethod, location, destination_path);
}

// Returns true when the directory was made here and false when one was already there; in both
// cases it ends with exactly `mode`. `creation_mask` must be the process umask, as it decides
// whether a chmod is needed.
WalkResult<bool> create_clone_directory(mode_t creation_mask, const std::string& path, mode_t mode) {
  if (walk_sys::has_nul(path)) return std::unexpected(walk_sys::nul_in_path());
  mode &= 07777;
  // With mask 022, mode 0755 loses no bits and needs no chmod, while 0775 would come out as 0755
  // and is set again.
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir drops masked bits and may drop set-id and sticky bits.
    if ((mode & creation_mask & 0777) != 0 || (mode & ~mode_t{0777}) != 0) {
      if (::chmod(path.c_str(), mode) != 0) return std::unexpected(walk_sys::last_error());
    }
    return true;
  }
  const int error = errno;
  if (error != EEXIST) return std::unexpected(WalkError::from_errno(error));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(walk_sys::last_error());
  // lstat does not follow links, so even a link to a directory is refused as EEXIST; otherwise the
  // chmod below would act on the link's target.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(WalkError::from_errno(EEXIST));
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(walk_sys::last_error());
  return false;
}

WalkResult<void> remove_clone_target(const std::string& path) {
  if (walk_sys::has_nul(path)) return std::unexpected(walk_sys::nul_in_path());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing to remove is a success, so callers need not check for existence first.
    if (errno == ENOENT) return {};
    return std::unexpected(walk_sys::last_error());
  }
  // A link to a directory is not a directory to lstat, so it is unlinked and the tree behind it
  // stays untouched.
  if (S_ISDIR(st.st_mode)) {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(path), error);
    if (error) return std::unexpected(WalkError::from_errno(error.value()));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(walk_sys::last_error());
  return {};
}

namespace {
class PlatformEntryCloner final : public EntryCloner {
 public:
  WalkResult<void> clone(CloneMethod method, EntryKind kind, const SourceLocation& source,
                         const std::string& destination) const override {
    return clone_entry(method, kind, source, destination);
  }
};
}  // namespace

const EntryCloner& platform_entry_cloner() {
  // Has no state, so one instance serves all callers and threads; the language makes its first
  // construction thread-safe.
  static const PlatformEntryCloner cloner;
  return cloner;
}

}  // namespace vossel::io
