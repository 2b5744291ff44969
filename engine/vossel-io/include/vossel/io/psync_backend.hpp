#pragma once
// The positional synchronous backend: what each I/O driver operation does on
// a syscall-pool worker, with ordinary blocking system calls. Every transfer
// on an open file names its offset (pread/pwrite and their vectored forms);
// the descriptor's file position is never used. Interrupted calls are retried
// where noted, and partial transfers are continued until complete.
//
// The functions are synchronous and stateless; each touches only its
// arguments. The I/O driver (io_driver.hpp) runs them as syscall tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <tuple>

#include "vossel/base/unique_fd.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/open_options.hpp"

namespace vossel::io {

inline constexpr std::uint64_t kWholeFileLimit = 8'388'608;
inline constexpr std::size_t kMaxTransfer = 2'147'483'647;  // per pread/pwrite call
inline constexpr std::size_t kMaxIovecs = 1024;             // per preadv/pwritev call

// An open descriptor, closed when the last holder releases it.
using SharedFd = std::shared_ptr<const base::UniqueFd>;

// How io_driver_write_buffers puts the bytes in place.
struct WritePlacement {
  bool in_place = false;    // write into the target itself
  std::string temp_path;    // atomic form: empty means target + ".tmp"
};

// Gives a buffer holding exactly the requested number of bytes.
using BufferSource = std::function<Bytes(std::size_t size)>;

struct OpenWithHead {
  SharedFd fd;
  FileMetadata metadata;
  Bytes head;
};

class PsyncBackend {
 public:
  // Path operations. Paths are byte strings; one holding a NUL byte fails
  // with InvalidInput before any system call.
  IoResult<SharedFd> open(const std::string& path, const FileOpenOptions& options) const;
  IoResult<OpenWithHead> open_and_read_head(const std::string& path, const FileOpenOptions& options,
                                            std::uint64_t limit) const;
  // In place: opens the target with `options` and writes from offset 0.
  // Atomic: writes a temporary file beside the target, syncs it, renames it
  // over the target; on failure the temporary file is removed and the target
  // is untouched. `sync` also flushes the parent directory afterwards.
  IoResult<void> write_buffers(const std::string& path, const FileOpenOptions& options,
                               const WriteBuffers& buffers, bool sync,
                               const WritePlacement& placement) const;
  // A regular file of at most kWholeFileLimit bytes; reads exactly the size
  // that fstat reported, into a buffer of that size from `source` (a fresh
  // one when empty).
  IoResult<Bytes> read_whole_file(const std::string& path, const BufferSource& source = {}) const;
  // Replaces the file atomically: a unique temporary file in the same
  // directory is written, synced and renamed over the target (a crash leaves
  // the old or the new content, never a mix); `sync` then flushes the
  // directory. A replaced regular file's permission bits (not its set-id
  // bits) are kept. Returns the metadata of the written file.
  IoResult<FileMetadata> write_whole_file(const std::string& path, std::span<const std::uint8_t> data,
                                          bool sync) const;
  // Writes `data` as the file `temp` (created or truncated), gives it the
  // execute bits `executable` says (none: as created), syncs it when `sync`,
  // then renames it over `path`; on failure `temp` is removed and `path` is
  // untouched. One call, so a caller pays one trip to the syscall pool per
  // file. Returns the written file's metadata.
  IoResult<FileMetadata> replace_file(const std::string& path, const std::string& temp,
                                      std::span<const std::uint8_t> data, std::optional<bool> executable,
                                      bool sync) const;
  IoResult<FileMetadata> metadata(const std::string& path) const;
  IoResult<FileStatus> file_stat(const std::string& path) const;
  IoResult<FileStatus> symlink_stat(const std::string& path) const;
  // Always 2 for this backend (callers check names for case differences).
  std::uint8_t case_sensitivity(const std::string& path) const;
  IoResult<PathIdentity> path_identity(const std::string& source, const std::string& destination) const;
  IoResult<void> rename(const std::string& from, const std::string& to) const;
  IoResult<void> remove_file(const std::string& path) const;
  // 0777 less the umask; an existing directory (also one made meanwhile by
  // someone else) is success.
  IoResult<void> create_dir_all(const std::string& path) const;
  IoResult<void> set_permissions(const std::string& path, std::uint16_t mode) const;
  IoResult<void> make_dir_writable(const std::string& path) const;
  IoResult<void> remove_dir(const std::string& path) const;
  // Makes the directory's entries durable (fsync of the directory itself).
  IoResult<void> sync_directory(const std::string& path) const;
  // Makes everything written to the file system holding `path` durable
  // (syncfs): one call in place of a flush per file.
  IoResult<void> sync_file_system(const std::string& path) const;
  // Clones where the file system allows, else copies the data; the
  // destination is replaced atomically and gets the source's permission bits.
  IoResult<std::uint64_t> copy(const std::string& from, const std::string& to) const;
  // A directory with everything below it (links are never followed), or a
  // symbolic link itself; a regular file fails with ENOTDIR.
  IoResult<void> remove_tree(const std::string& path) const;
  // Removes a file or tree but spares every directory holding a subdirectory
  // named `keep` and the engine's own folders (".vossel", ".kvt" and their
  // short-name aliases); a missing path is success.
  IoResult<void> clear_tree(const std::string& path, const std::string& keep) const;

  // Operations on an open file.
  // `source` gives the buffer (a fresh one when empty).
  IoResult<Bytes> read_exact_at(int fd, std::size_t length, std::uint64_t offset,
                                const BufferSource& source = {}) const;
  // Fills all of `into` from `offset` (a file ending first fails).
  IoResult<void> read_into_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) const;
  // One preadv into the unfilled part of `buffer` (first `filled` bytes are
  // done); returns the count read, 0 at end of file. Not retried on EINTR.
  IoResult<std::size_t> read_vectored_at(int fd, SegmentedBuffer& buffer, std::size_t filled,
                                         std::uint64_t offset) const;
  // Reads into `into` only what the page cache holds, without ever waiting
  // for the device (preadv2 with RWF_NOWAIT): returns the count read, which
  // may be short or 0; a kernel without the flag gives 0 too. Safe to call
  // on a thread that must not block.
  IoResult<std::size_t> read_cached_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) const;
  IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
  // All of `pieces`, one after another from `offset`, in as few pwritev
  // calls as they allow (a short write goes on where it stopped; EINTR is
  // retried). The caller keeps every piece alive until it returns.
  IoResult<void> write_all_vectored_at(int fd, std::span<const iovec> pieces, std::uint64_t offset) const;
  IoResult<FileMetadata> fd_metadata(int fd) const;
  IoResult<void> set_len(int fd, std::uint64_t length) const;
  // Allocates the blocks of the first `length` bytes without changing the
  // bytes or (below `length`) the size: fallocate, retried on EINTR; a file
  // system without it answers EOPNOTSUPP.
  IoResult<void> reserve(int fd, std::uint64_t length) const;
  // The full flush of the file to stable storage (fsync), retried on EINTR.
  IoResult<void> sync(int fd) const;
  // Ends the writing of an open file in one call: gives it the execute bits
  // `executable` says (none: as they are), flushes it when `sync`, and
  // returns its metadata (the mode as set). `flush_failed` tells a failed
  // flush from a failed stat or mode change.
  struct WrittenFileEnd {
    IoResult<FileMetadata> metadata;
    bool flush_failed = false;
  };
  WrittenFileEnd end_written_file(int fd, std::optional<bool> executable, bool sync) const;
};

// Name tests of the sparing removal, exposed for tests.
// `strip_prefix_ignore_ascii_case`: the rest of `name` after `prefix` (A-Z as
// a-z), or nullopt.
std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view name,
                                                               std::string_view prefix);
// `base` (case-insensitive), "~", at least one digit: the rest after the digits.
std::optional<std::string_view> match_short_name_alias(std::string_view name, std::string_view base);
// Whether an entry name is one of the engine's own folders that clear_tree spares.
bool is_protected_engine_name(std::string_view name);

}  // namespace vossel::io
