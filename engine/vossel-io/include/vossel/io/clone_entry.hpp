#pragma once
// Reproducing single directory entries at a destination: copy-on-write
// clones where the file system offers them, data copies otherwise, and
// re-created symbolic links. This platform has no whole-directory clone, so
// trees are cloned entry by entry (clone_walk.hpp).
//
// All paths are byte strings. A name with a NUL byte fails before any system
// call: "data provided contains a nul byte" for calls relative to a directory
// handle, "file name contained an unexpected NUL byte" for calls by path
// (both kind invalid input).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vossel/io/walk_entries.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::io {

enum class CloneMethod : std::uint8_t {
  Clonefile = 0,                  // not available here
  Ficlone = 1,                    // files cloned with the FICLONE ioctl
  FsctlDuplicateExtentsToFile = 2,  // not available here
  Copy = 3,                       // file data copied
};

// The method this platform clones files with.
inline constexpr CloneMethod kPlatformCloneMethod = CloneMethod::Ficlone;

// The name an unsupported-cloning error uses for `method`.
std::string_view clone_method_name(CloneMethod method);

// "the filesystem cannot clone with {what}", kind unsupported.
WalkError cannot_clone_with(std::string_view what);

// Reproduces one entry at `destination` (which must not exist):
// - directory: a whole-directory clone; never available here, so it fails
//   with an unsupported-cloning error (naming "whole directories", or the
//   method when the method itself is unavailable);
// - file: clone_file_at;
// - symlink: re-created with the same target; when that fails and the source
//   has meanwhile become a regular file, the file is cloned instead.
WalkResult<void> clone_entry(CloneMethod method, EntryKind kind, const SourceLocation& source,
                             const std::string& destination);

// Clones the file at `source` to `destination` with `method`; a symbolic link
// found there is re-created instead. Ficlone: a new file (mode 0600 while
// it is filled) shares the source's blocks and then gets the source's
// permission bits and access and modification times; when the file system
// cannot share blocks the error is unsupported-cloning and nothing is left at
// `destination`. Copy: copy_file_at. Other methods fail unsupported.
WalkResult<void> clone_file_at(CloneMethod method, const SourceLocation& source, const std::string& destination);

// Copies the file at `source` to `destination` (created exclusively, 0600
// while it is filled), then gives it the source's permission bits and access
// and modification times. A symbolic link found there is re-created instead.
// On failure after creation the destination is removed.
WalkResult<void> copy_file_at(const SourceLocation& source, const std::string& destination);

// How copy_file_data moves the bytes; tests pick the paths one by one.
enum class DataCopyPath : std::uint8_t {
  Auto,           // copy_file_range, then plain reads and writes where it is refused
  CopyFileRange,  // copy_file_range only
  ReadWrite,      // plain reads and writes only
};

// Copies everything from `source_fd` (at offset 0) to `destination_fd` (at
// its current offset). Returns the bytes copied.
WalkResult<std::uint64_t> copy_file_data(int source_fd, int destination_fd, DataCopyPath path = DataCopyPath::Auto);

// Re-creates the symbolic link at `source` at `destination` with the same target.
WalkResult<void> recreate_symlink_at(const SourceLocation& source, const std::string& destination);

// Clones the file `source_path` to `destination_path` with the platform's
// method. A path without a final name fails with "names no entry" (kind
// invalid input); a path without a parent part is taken in ".".
WalkResult<void> clone_file_by_path(const std::string& source_path, const std::string& destination_path);

// Creates the directory `path` (not recursively) with `mode` (permission,
// set-id and sticky bits). A new directory is given exactly `mode` when the
// creation mask would remove bits of it or it has bits above 0777; returns
// true. An existing directory (not followed through a link) gets `mode` and
// returns false; an existing non-directory fails with already-exists.
WalkResult<bool> create_clone_directory(mode_t creation_mask, const std::string& path, mode_t mode);

// Removes whatever is at `path` (a directory with everything below it; a link
// itself, never its target). Nothing there is success.
WalkResult<void> remove_clone_target(const std::string& path);

// Clones one entry; the clone walk calls it for files, links and
// whole-directory attempts. Implementations are called concurrently.
class EntryCloner {
 public:
  virtual ~EntryCloner() = default;
  virtual WalkResult<void> clone(CloneMethod method, EntryKind kind, const SourceLocation& source,
                                 const std::string& destination) const = 0;
};

// The cloner that calls clone_entry.
const EntryCloner& platform_entry_cloner();

}  // namespace vossel::io
