#pragma once
// A whole folder listed in one syscall task: the entries with their own
// status (links not followed), the names packed in one block. Made for
// callers that walk many folders and compare every entry: no record per
// entry is allocated, and the caller can reuse one listing for each folder.
// "." and ".." never appear; the order is the system's.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/file_status.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::io {

struct ListedEntry {
  std::uint32_t name_offset = 0;  // into DirectoryListing::names
  std::uint32_t name_length = 0;
  bool has_status = false;  // false when the status query failed (the entry went away, say)
  FileStatus status;        // the entry's own: a link is FileKind::Other with S_IFLNK in mode
};

struct DirectoryListing {
  std::string names;  // every name followed by a NUL byte
  std::vector<ListedEntry> entries;

  std::string_view name(const ListedEntry& entry) const {
    return std::string_view(names).substr(entry.name_offset, entry.name_length);
  }
  void clear() {
    names.clear();
    entries.clear();
  }
};

// Decides by name whether an entry is listed; a refused entry costs no
// status query.
using ListedNameFilter = std::function<bool(std::string_view name)>;

// Full: each entry's own status. TypeOnly: where the listing itself tells an
// entry's type, the status holds only that (kind and the type bits of mode,
// size and time 0) and costs no query; otherwise it is queried as for Full.
enum class ListedStatus : std::uint8_t { Full, TypeOnly };

// Replaces `out` with the listing of `path` (following a link at `path`
// itself); with `keep`, only the entries it accepts. On error `out` holds
// what was read before it; a path holding a NUL byte fails before any system
// call. Blocking; for the I/O pool's threads.
IoResult<void> list_directory_into(const std::string& path, DirectoryListing& out,
                                   const ListedNameFilter& keep = {}, ListedStatus status = ListedStatus::Full);

// The same as one task of the I/O pool. `reuse` lends its buffers (the
// listing of a previous folder, say); the task owns them while it runs, so
// an abandoned await leaves nothing dangling. Inside a coroutine, pass a
// named listing (g++ 12 destroys temporaries of a co_await expression twice).
asio::awaitable<IoResult<DirectoryListing>> io_driver_list_dir(IoDriver driver, std::filesystem::path path,
                                                               DirectoryListing reuse);

}  // namespace vossel::io
