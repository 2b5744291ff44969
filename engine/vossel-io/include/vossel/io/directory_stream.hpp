#pragma once
// An asynchronous directory listing: entries are taken one at a time and
// fetched from the system in batches of at most 256, each batch read by one
// syscall task. Entries come with their status; "." and ".." never appear.
// The order is the system's.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::io {

inline constexpr std::size_t kDirectoryBatch = 256;

struct DirectoryEntry {
  std::string name;                  // the last path component only
  std::optional<FileStatus> status;  // nullopt when the status query failed
  // A symbolic link; its status is then the target's (nullopt when dangling).
  // Other entries have their own status, links not followed.
  bool is_symlink = false;
};

// An entry, or the error the system reported at that place (the listing ends after it).
using DirectoryItem = IoResult<DirectoryEntry>;

struct DirectoryHandle;  // the open system stream; closed by its last holder

// Used by one task at a time; it must outlive each next_entry await.
class DirectoryStream {
 public:
  DirectoryStream() = default;
  DirectoryStream(std::vector<DirectoryItem> batch, std::shared_ptr<DirectoryHandle> directory)
      : batch_(std::move(batch)), directory_(std::move(directory)) {}

  // The next item, or nullopt at the end of the listing. Completes at once
  // while the current batch has items; otherwise awaits one batch read. An
  // abandoned await yields a cancelled error and ends the listing for this
  // stream: later calls return nullopt.
  asio::awaitable<std::optional<DirectoryItem>> next_entry();

 private:
  std::vector<DirectoryItem> batch_;
  std::size_t cursor_ = 0;
  std::shared_ptr<DirectoryHandle> directory_;  // null once finished or while a batch read runs
};

// Reads one batch (at most 256 items) from `directory`; returns the items and
// the handle, or null when the listing ended. For the driver.
struct DirectoryBatch {
  std::vector<DirectoryItem> items;
  std::shared_ptr<DirectoryHandle> directory;
};
DirectoryBatch read_directory_batch(std::shared_ptr<DirectoryHandle> directory);

// Opens `path` (following links) for listing. For the driver.
IoResult<std::shared_ptr<DirectoryHandle>> open_directory(const std::string& path);

}  // namespace vossel::io
