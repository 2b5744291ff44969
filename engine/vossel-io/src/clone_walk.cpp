/*
 * Clones a directory tree on the parallel walk: a directory item is listed, its files and links
 * are cloned at once, and its subdirectories are created and put in the batch as new items. Where
 * allowed, a whole-directory clone is tried first, and its outcome decides whether deeper levels
 * try again. Entries that vanish during the walk are passed over, while a failed listing sets the
 * shared stop flag that clone_walk_entry checks. A directory its owner could not write or search
 * is filled by a nested walk before it gets its final mode.
 */
#include "vossel/io/clone_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walk_sys.hpp"

namespace vossel::io {
namespace {

// Owner write (0200) and owner search (0100), both needed to create entries in a directory.
constexpr mode_t kOwnerWriteSearch = 0300;

// Appends "/name" to the destination buffer for the duration of a scope.
class DestinationName {
 public:
  // The size is taken before the separator is added, so the destructor removes both: "/dst"
  // becomes "/dst/a" and then "/dst" again. A buffer ending in "/" gets no second one.
  DestinationName(std::string& buffer, std::string_view name) : buffer_(buffer), size_(buffer.size()) {
    if (!buffer_.empty() && buffer_.back() != '/') buffer_.push_back('/');
    buffer_.append(name);
  }
  ~DestinationName() { buffer_.resize(size_); }
  DestinationName(const DestinationName&) = delete;
  DestinationName& operator=(const DestinationName&) = delete;

 private:
  std::string& buffer_;
  std::size_t size_;
};

// A not-found or not-a-directory error whose source entry has really gone
// (or become something the walk does not reproduce) is no error at all.
bool vanished_source(const WalkError& error, const SourceLocation& source) {
  if (!error.is_vanished()) return false;
  struct stat st;
  // A missing destination parent gives the same ENOENT as a missing source. Looking at the source
  // again tells them apart, so a lost destination is still reported.
  if (::fstatat(source.directory_fd, source.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return WalkError::from_errno(errno).is_vanished();
  }
  return !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

WalkResult<void> clone_file_or_link(const CloneContext& context, const EntryRecord& entry,
                                    const SourceLocation& source, const std::string& destination) {
  auto cloned = context.cloner->clone(context.method, entry.kind, source, destination);
  if (cloned) {
    // Only a file under the Copy method counts as copied here; links count as cloned under any
    // method. The counters are plain tallies, so relaxed order is enough.
    const bool copied = entry.kind == EntryKind::File && context.method == CloneMethod::Copy;
    (copied ? context.counters->copied : context.counters->cloned).fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  WalkError error = std::move(cloned.error());
  if (vanished_source(error, source)) return {};
  // Only a refusal to clone leads to a copy; a full disk or a permission error is reported as it
  // is. The cloner must leave no destination behind, because copy_file_at creates it exclusively.
  if (error.kind == WalkErrorKind::Unsupported && context.copy_fallback) {
    auto copied = copy_file_at(source, destination);
    if (copied) {
      context.counters->copied.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (vanished_source(copied.error(), source)) return {};
    return std::unexpected(std::move(copied.error()).with_path(source.source_path));
  }
  return std::unexpected(std::move(error).with_path(source.source_path));
}

// Where a directory entry stands after the whole-directory attempt.
enum class WholeAttempt { Done, Descend };

// Done means the entry needs no more work, either cloned or vanished. Descend means the caller
// must create the directory and walk it, with `child_try_whole` set for the level below.
WalkResult<WholeAttempt> try_whole_directory(const CloneContext& context, const SourceLocation& source,
                                             const std::string& destination, bool& child_try_whole) {
  struct stat existing;
  // Anything at the destination counts, even a file or a dangling link; create_clone_directory
  // later refuses what is not a directory.
  if (::lstat(destination.c_str(), &existing) == 0) {
    child_try_whole = true;  // reuse what is there and try again one level down
    return WholeAttempt::Descend;
  }
  auto cloned = context.cloner->clone(context.method, EntryKind::Directory, source, destination);
  if (cloned) {
    context.counters->cloned.fetch_add(1, std::memory_order_relaxed);
    return WholeAttempt::Done;
  }
  WalkError error = std::move(cloned.error());
  if (vanished_source(error, source)) return WholeAttempt::Done;
  // The destination appeared between the lstat and the clone, so it is treated as if it had been
  // found there at first.
  if (error.kind == WalkErrorKind::AlreadyExists) {
    child_try_whole = true;
    return WholeAttempt::Descend;
  }
  if (error.kind == WalkErrorKind::Unsupported) {
    // Clears whatever the refused attempt may have left, so that the mkdir that follows starts
    // from nothing.
    auto removed = remove_clone_target(destination);
    if (!removed) return std::unexpected(std::move(removed.error()).with_path(destination));
    child_try_whole = false;  // this volume cannot; do not ask again below
    return WholeAttempt::Descend;
  }
  return std::unexpected(std::move(error).with_path(source.source_path));
}

WalkResult<void> clone_directory_entry(const CloneContext& context, const SourceLocation& source,
                                       std::string_view relative_path, int decision, const std::string& destination,
                                       bool try_whole_directories, std::vector<WalkItem>& batch) {
  bool child_try_whole = try_whole_directories;
  // When the decision is not to take the directory whole, the flag still passes down unchanged, so
  // subdirectories can be tried on their own.
  if (try_whole_directories && decision == kWalkWhole) {
    auto attempt = try_whole_directory(context, source, destination, child_try_whole);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    if (*attempt == WholeAttempt::Done) return {};
  }

  struct stat st;
  // Read after the whole-directory attempt, so the mode and identity are those of the directory
  // about to be walked.
  if (::fstatat(source.directory_fd, source.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    WalkError error = walk_sys::last_error();
    if (vanished_source(error, source)) return {};
    return std::unexpected(std::move(error).with_path(source.source_path));
  }
  // The directory was replaced by something else since it was listed; it is passed over and
  // nothing is created for it.
  if (!S_ISDIR(st.st_mode)) return {};
  const mode_t mode = st.st_mode & 07777;
  // The item owns a copy of the relative path, because it stays in the batch after this call
  // returns.
  WalkItem child{DirectoryIdentity{static_cast<std::int64_t>(st.st_dev), st.st_ino}, std::string(relative_path),
                 child_try_whole, false};

  // Mode 0755 has both bits and takes the queued path. Mode 0555 has search but no write, so it is
  // created as 0755, filled below and then set to 0555.
  if ((mode & kOwnerWriteSearch) == kOwnerWriteSearch) {
    auto created = create_clone_directory(context.creation_mask, destination, mode);
    if (!created) return std::unexpected(std::move(created.error()).with_path(destination));
    child.created_by_walk = *created;
    if (*created) context.counters->directories.fetch_add(1, std::memory_order_relaxed);
    batch.push_back(std::move(child));
    return {};
  }

  // Without owner write and search the walk could not fill the directory once
  // it has the source's mode, so it is filled first, here, on this thread.
  auto created = create_clone_directory(context.creation_mask, destination, mode | kOwnerWriteSearch);
  if (!created) return std::unexpected(std::move(created.error()).with_path(destination));
  child.created_by_walk = *created;
  if (*created) context.counters->directories.fetch_add(1, std::memory_order_relaxed);
  // Queuing the item would let this function return before the children exist, and the chmod below
  // would come too early. The null pool lends no extra threads to this nested walk.
  auto walked = walk_clone_tree(context, std::move(child), nullptr);
  if (!walked) return walked;
  if (::chmod(destination.c_str(), mode) != 0) {
    WalkError error = walk_sys::last_error();
    // The destination was removed by someone else after it was filled, so there is no mode left to
    // set.
    if (error.is_vanished()) return {};
    return std::unexpected(std::move(error).with_path(destination));
  }
  return {};
}

}  // namespace

WalkResult<void> clone_walk_entry(const CloneContext& context, const EntryRecord& entry,
                                  const SourceLocation& source, std::string_view relative_path, int decision,
                                  std::string& destination, bool try_whole_directories,
                                  std::vector<WalkItem>& batch) {
  // Checked for each entry, so a stop takes effect within a large directory and not only between
  // directories.
  if (context.counters->stop.load(std::memory_order_relaxed)) {
    return std::unexpected(WalkError::fixed(WalkErrorKind::Interrupted, std::string(kWalkStoppedMessage)));
  }
  // Extends the caller's buffer in place until this function returns, so `destination` names the
  // entry itself in all calls below.
  DestinationName named(destination, entry.name);
  // Refused before any call by path, named the way the failing call would be.
  if (walk_sys::has_nul(destination)) {
    const bool directory = entry.kind == EntryKind::Directory;
    return std::unexpected(walk_sys::nul_in_path().with_path(directory ? std::string_view(destination)
                                                                        : source.source_path));
  }
  switch (entry.kind) {
    case EntryKind::File:
    case EntryKind::Symlink:
      return clone_file_or_link(context, entry, source, destination);
    case EntryKind::Directory:
      return clone_directory_entry(context, source, relative_path, decision, destination, try_whole_directories,
                                   batch);
    case EntryKind::Other:
      return {};
  }
  return {};
}

WalkResult<void> visit_clone_directory(const CloneContext& context, const WalkItem& item,
                                       std::vector<WalkItem>& batch) {
  // Each visit holds its own buffers, so a nested walk started from an entry does not disturb the
  // paths of the directory being listed.
  WalkPathBuffers buffers = take_walk_path_buffers();
  join_walk_path(buffers.source, context.source_root, item.relative_path);
  join_walk_path(buffers.destination, context.destination_root, item.relative_path);
  buffers.relative.assign(item.relative_path);
  const WalkAction action = [&](const EntryRecord& entry, const SourceLocation& source,
                                std::string_view relative_path, int decision) {
    // Subdirectories inherit this item's flag, so once a volume has refused whole-directory clones
    // the levels below do not ask again.
    return clone_walk_entry(context, entry, source, relative_path, decision, buffers.destination,
                            item.try_whole_directories, batch);
  };
  auto listed = clone_directory_entries(buffers.source, buffers.relative, item.identity, context.filter, action);
  // The directory was created when its parent was listed, before it was known that it would be
  // skipped. One that existed earlier is left alone.
  if (listed && *listed == ListOutcome::Skipped && item.created_by_walk) {
    ::rmdir(buffers.destination.c_str());  // empty: nothing was listed into it
  }
  give_back_walk_path_buffers(std::move(buffers));
  if (!listed) {
    // Tells the other threads to give up at their next entry. They then fail with the Interrupted
    // kind, while the real cause is returned from here.
    context.counters->stop.store(true, std::memory_order_relaxed);
    return std::unexpected(std::move(listed.error()));
  }
  return {};
}

WalkResult<void> walk_clone_tree(const CloneContext& context, WalkItem root,
                                 std::shared_ptr<base::SyscallPool> pool) {
  auto budget = make_walk_budget(std::move(pool));
  // The callback borrows `context` and the walk borrows the budget, so both must live until the
  // walk has ended.
  return run_parallel_walk(
      std::move(root),
      [&context](const WalkItem& item, std::vector<WalkItem>& batch) {
        return visit_clone_directory(context, item, batch);
      },
      *budget);
}

}  // namespace vossel::io
