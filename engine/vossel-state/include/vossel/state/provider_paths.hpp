#pragma once
// Path operations of the native file-system provider: placing a
// repository-relative path below the provider's root (refusing absolute
// paths, ".." and NUL before the disk is touched), what is at a path, and
// creating and removing directories. All disk access runs on the engine's
// I/O driver; the calling task waits for it. A missing entry (also one below
// a file) is `NotExist`, never an error.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/swfs/api_interface.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::state {

using working_copy::FilesystemOperation;
using working_copy::kSwfsUnavailable;

// `path` joined onto `root`; `InvalidPath` for a path the repository refuses
// (one that could leave the root, a refused name, the engine folder).
StateResult<std::filesystem::path> join_onto_provider_root(const std::filesystem::path& root, const PathValue& path);
// The same onto the operation's root (the working tree, or the mount path).
StateResult<std::filesystem::path> provider_join_path(const FilesystemOperation& operation, const PathValue& path);

// The entry's status without following a final symbolic link.
asio::awaitable<io::IoResult<io::FileStatus>> io_driver_path_metadata(std::filesystem::path path);

// What is at `path` below the working tree: a regular file (size, modified
// time in milliseconds, owner-execute bit, 2 without permission bits), a
// directory, or `NotExist` (also for other kinds of entry).
asio::awaitable<StateResult<ObservedEntry>> os_path_metadata(const FilesystemOperation& operation, const PathValue& path);
asio::awaitable<StateResult<ObservedEntry>> os_check_directory(const FilesystemOperation& operation,
                                                               const PathValue& path);
// Creates the directory (and missing parents); an existing one counts as created.
// Creation and removal fail (not a directory) where a link stands in for a
// folder on the way, and creation also where the path itself is a link.
asio::awaitable<StateResult<void>> os_create_directory(const FilesystemOperation& operation, const PathValue& path);
// Removes an empty directory.
asio::awaitable<StateResult<void>> os_remove_directory(const FilesystemOperation& operation, const PathValue& path);
// Succeeds at once in a dry run; otherwise marks the operation modified and
// removes the directory, or on a virtual root records the path as touched.
asio::awaitable<StateResult<void>> provider_remove_directory(FilesystemOperation& operation, const PathValue& path);

// One entry of a list sorted by path, as the realization walks it.
struct ProviderEntry {
  std::string path;
  bool selected = false;
};
struct DirectChild {
  std::size_t index = 0;        // of the entry in the list
  std::string_view rest;        // its path after the directory path
};
// Advances `position` to the next selected direct child of `directory`
// (given with its trailing '/'); none at the first entry outside it.
std::optional<DirectChild> next_direct_child_entry(std::span<const ProviderEntry> entries, std::size_t& position,
                                                   std::string_view directory);

// A shared handle kept in a record behind a reader-writer lock.
template <class T>
struct SharedHandleRecord {
  mutable std::shared_mutex lock;
  std::shared_ptr<T> handle;
};
// A new reference to the handle, the read lock held only for the copy.
template <class T>
std::shared_ptr<T> snapshot_shared_handle(const SharedHandleRecord<T>& record) {
  std::shared_lock guard(record.lock);
  return record.handle;
}

}  // namespace vossel::state
