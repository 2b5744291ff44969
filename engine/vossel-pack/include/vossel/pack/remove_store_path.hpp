#pragma once
// Removing a path of the store's folder that may already be gone.

#include <asio/awaitable.hpp>
#include <filesystem>

#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::pack {

// The file-system steps of a removal. The default runs them on the I/O
// driver's pool; tests replace them to see the order of the calls.
class StorePathSteps {
 public:
  virtual ~StorePathSteps() = default;
  virtual asio::awaitable<io::IoResult<io::FileMetadata>> metadata(std::filesystem::path path) = 0;
  // A folder goes with its whole tree: the callers remove packstore folders
  // that still hold their packfiles.
  virtual asio::awaitable<io::IoResult<void>> remove_dir(std::filesystem::path path) = 0;
  virtual asio::awaitable<io::IoResult<void>> remove_file(std::filesystem::path path) = 0;
  // Adds the owner's write permission; a failure of its own shows in the
  // next attempt.
  virtual asio::awaitable<void> make_writable(std::filesystem::path path, io::FileMetadata metadata) = 0;
};

// Steps through the process's default I/O driver. Stateless; safe to share.
StorePathSteps& io_driver_store_path_steps();

// Removes `path` (a folder with its tree, else the file). A path that is gone,
// before or during the removal, counts as removed. A failed removal is tried
// once more after making the path writable (a folder logs the failure at
// information level first); the error of that second attempt is returned, as
// is a metadata failure other than not-found.
asio::awaitable<io::IoResult<void>> remove_store_path(std::filesystem::path path);
asio::awaitable<io::IoResult<void>> remove_store_path(std::filesystem::path path, StorePathSteps& steps);

}  // namespace vossel::pack
