/*
 * Lists one directory, passing its entries through a filter to an action, and turns a subdirectory
 * into a queued walk item. The item records the device and inode seen when it was queued. When a
 * listing is given such an identity, it refuses a final link and compares what it opened, so a
 * directory replaced in between is not listed. Below the root a directory lost this way is
 * skipped; at the root it is an error.
 */
#include "vossel/io/walk_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "walk_sys.hpp"

namespace vossel::io {
namespace {

using walk_sys::Fd;

EntryKind kind_from_dirent_type(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
      return EntryKind::File;
    case DT_LNK:
      return EntryKind::Symlink;
    // DT_UNKNOWN lands here too, so the listing loop asks fstatat for the real kind before it
    // drops Other entries.
    default:
      return EntryKind::Other;
  }
}

EntryKind kind_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Closes the listing stream (and with it its descriptor) on every way out.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Appends "/name" to `buffer` for the duration of a scope.
class NameAppended {
 public:
  // The old length is kept so that the destructor removes the name and any added slash: "a/b"
  // grows to "a/b/c" and shrinks back to 3 characters. An empty buffer gets no slash, so relative
  // paths start with a name.
  NameAppended(std::string& buffer, std::string_view name) : buffer_(buffer), size_(buffer.size()) {
    if (!buffer_.empty() && buffer_.back() != '/') buffer_.push_back('/');
    buffer_.append(name);
  }
  ~NameAppended() { buffer_.resize(size_); }
  NameAppended(const NameAppended&) = delete;
  NameAppended& operator=(const NameAppended&) = delete;

 private:
  std::string& buffer_;
  std::size_t size_;
};

}  // namespace

// Both path strings are working buffers: they grow by one name for each entry shown to the filter
// and have their original content again on return. An empty `relative_path` marks the root.
WalkResult<ListOutcome> clone_directory_entries(std::string& source_path, std::string& relative_path,
                                                std::optional<DirectoryIdentity> expected, const WalkFilter& filter,
                                                const WalkAction& action) {
  const bool at_root = relative_path.empty();
  // Below the root a directory that vanished or was replaced is skipped.
  auto open_failure = [&](WalkError error) -> WalkResult<ListOutcome> {
    if (!at_root && error.is_vanished()) return ListOutcome::Skipped;
    return std::unexpected(std::move(error).with_path(source_path));
  };

  if (walk_sys::has_nul(source_path)) return open_failure(walk_sys::nul_in_name());
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Without an expected identity, a path that is a link to a directory is followed.
  if (expected) flags |= O_NOFOLLOW;
  Fd directory(walk_sys::openat_retrying(AT_FDCWD, source_path.c_str(), flags));
  if (!directory) {
    // A final symbolic link refused by O_NOFOLLOW: the directory was replaced.
    if (errno == ELOOP && expected && !at_root) return ListOutcome::Skipped;
    return open_failure(walk_sys::last_error());
  }
  struct stat st;
  if (::fstat(directory.get(), &st) != 0) return open_failure(walk_sys::last_error());
  // The check uses the open descriptor rather than the path, so it covers the very directory that
  // is listed below.
  if (expected && (static_cast<std::int64_t>(st.st_dev) != expected->device || st.st_ino != expected->inode)) {
    if (!at_root) return ListOutcome::Skipped;
    return std::unexpected(
        WalkError::fixed(WalkErrorKind::NotFound, std::string(kNoLongerDirectoryMessage)).with_path(source_path));
  }
  // The stream takes over the descriptor it is given, so it gets one of its own, while `directory`
  // stays open for fstatat and for the action.
  Fd listing_fd(walk_sys::openat_retrying(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return open_failure(walk_sys::last_error());
  DirStream listing(::fdopendir(listing_fd.get()));
  // A failed fdopendir does not take the descriptor, so it is released only after this check.
  if (listing.get() == nullptr) return open_failure(walk_sys::last_error());
  listing_fd.release();  // owned by the stream now

  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      const int error = errno;
      // A directory removed while being read counts as finished, even at the root; entries already
      // handed to the action stand.
      if (error == 0 || error == ENOENT || error == ENOTDIR) return ListOutcome::Completed;
      return std::unexpected(WalkError::from_errno(error).with_path(source_path));
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = kind_from_dirent_type(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      struct stat entry_st;
      if (::fstatat(directory.get(), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
        WalkError error = walk_sys::last_error();
        // The entry disappeared after readdir returned it, so it is left out.
        if (error.is_vanished()) continue;
        return std::unexpected(std::move(error).with_path(source_path));
      }
      kind = kind_from_mode(entry_st.st_mode);
    }
    if (kind == EntryKind::Other) continue;

    NameAppended source_name(source_path, name);
    NameAppended relative_name(relative_path, name);
    const int decision = filter(source_path, relative_path, kind);
    // Any other value goes to the action unchanged.
    if (decision == kWalkSkip) continue;
    // `name` views the readdir entry, which the next readdir may overwrite, and the descriptor
    // closes when the listing returns, so the action must not hold on to either.
    const SourceLocation location{source_path, name, directory.get()};
    auto done = action(EntryRecord{name, kind}, location, relative_path, decision);
    // Passed on as it is, without adding this directory's path.
    if (!done) return std::unexpected(std::move(done.error()));
  }
}

// `location.name` must be NUL-terminated, since its data() goes to fstatat as a C string; names
// taken from readdir are.
WalkResult<void> queue_walk_subdirectory(const SourceLocation& location, std::string_view relative_path,
                                         std::vector<WalkItem>& batch) {
  if (walk_sys::has_nul(location.name)) return std::unexpected(walk_sys::nul_in_name());
  struct stat st;
  if (::fstatat(location.directory_fd, location.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    WalkError error = walk_sys::last_error();
    if (error.is_vanished()) return {};
    return std::unexpected(std::move(error).with_path(location.source_path));
  }
  // Something other than a directory stands there now, a link included: nothing is queued and the
  // call succeeds.
  if (!S_ISDIR(st.st_mode)) return {};
  batch.push_back(WalkItem{DirectoryIdentity{static_cast<std::int64_t>(st.st_dev), st.st_ino},
                           std::string(relative_path), false, false});
  return {};
}

}  // namespace vossel::io
