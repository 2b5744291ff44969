#pragma once
// The file-system provider record: how the engine reaches a working copy,
// either the native file system below a root directory or a virtual file
// system with its own root and a set of touched paths.
//
// Only what the working-copy helpers need is here so far: the record, joining
// a repository path onto a root, the touched-path set, the native directory
// opening and the conversion of I/O errors. The working-copy realization and
// provider code completes it (the provider operations, the store handles, the
// virtual file system's own bookkeeping).

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <unordered_set>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/directory_stream.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/revision/vossel_path.hpp"

namespace vossel::revision {

// Paths a virtual provider's operations touched. Thread-safe; lock: `lock_`.
class TouchedPathSet {
 public:
  void insert(std::string path);
  bool contains(std::string_view path) const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<std::string> paths_;
};

enum class ProviderKind { Native, Virtual };

// Shared by the operations of one engine call; any number may run at once.
struct FilesystemProvider {
  ProviderKind kind = ProviderKind::Native;
  std::filesystem::path root;              // the working copy, or the virtual file system's root
  std::shared_ptr<TouchedPathSet> touched;  // virtual providers only
  bool writes_off = false;                  // every changing operation succeeds without acting
  std::atomic<bool> changed{false};         // set before any change is attempted; never cleared here

  static std::shared_ptr<FilesystemProvider> native(std::filesystem::path root);
  static std::shared_ptr<FilesystemProvider> virtual_fs(std::filesystem::path root);
};

// Adds `path` (its display text) to a virtual provider's touched paths; does
// nothing for a native provider. No failure.
void record_touched_path(const FilesystemProvider& provider, const VosselPath& path);

// `root` joined with the repository-relative `path`. Refused with
// `InvalidPath` (one frame at `location` with the context "placing a path
// below the filesystem root") when the joined path could leave the root:
// an absolute path, a ".." component or a NUL byte. The repository root (an
// empty path) gives `root`.
std::expected<std::filesystem::path, error_set::PathError> add_context_path_join(
    const VosselPath& path, const std::filesystem::path& root,
    std::source_location location = std::source_location::current());

// `Internal` of FilesystemProviderError whose source is a plain message made
// of the I/O error's display text; one frame at `location`, without context.
error_set::FilesystemProviderError make_provider_error_from_display(
    const io::IoError& error, std::source_location location = std::source_location::current());

// Opens a listing of `path` below `root`, the way the native provider opens a
// directory: a refused join fails as add_context_path_join does; an I/O
// failure becomes make_provider_error_from_display.
asio::awaitable<std::expected<io::DirectoryStream, error_set::FilesystemProviderError>> native_provider_open_dir(
    std::filesystem::path root, VosselPath path);

}  // namespace vossel::revision
