/*
 * Deletes a file or a whole folder tree, treating a path that is already gone as success. Metadata
 * read at the start chooses the kind of removal and supplies the mode for the one retry made after
 * a failure.
 */
#include "vossel/pack/remove_path.hpp"

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::pack {

namespace {

asio::awaitable<io::IoResult<void>> remove_once(const io::IoDriver& driver, const std::filesystem::path& path,
                                                bool is_dir) {
  if (is_dir) co_return co_await io::io_driver_remove_tree(driver, path);
  co_return co_await io::io_driver_remove_file(driver, path);
}

}  // namespace

asio::awaitable<io::IoResult<void>> remove_path_if_present(std::filesystem::path path) {
  const io::IoDriver driver = io::default_io_driver();
  auto metadata = co_await io::io_driver_metadata(driver, path);
  if (!metadata) {
    // Any other metadata error ends the call, since the kind of removal cannot be chosen without
    // it.
    if (metadata.error().is_not_found()) co_return io::IoResult<void>();
    co_return std::unexpected(std::move(metadata).error());
  }
  const bool is_dir = metadata->is_dir();
  auto removed = co_await remove_once(driver, path, is_dir);
  // Something else may delete the path between the metadata call and the removal, which still
  // leaves the wanted result.
  if (removed || removed.error().is_not_found()) co_return io::IoResult<void>();

  VOSSEL_LOG(base::kLogInfo, "vossel_storage::fs_util",
             "Error deleting directory " + path.string() + ": " + removed.error().display() +
                 " - retry after setting write permission");
  // A read-only folder cannot lose its entries; making it writable is the
  // usual cure. Failing to do so shows in the second attempt.
  (void)co_await io::io_driver_set_permissions(driver, path, static_cast<std::uint16_t>((metadata->mode | 0222) & 07777));
  removed = co_await remove_once(driver, path, is_dir);
  if (removed || removed.error().is_not_found()) co_return io::IoResult<void>();
  // The caller gets the second attempt's error; the first appears only in the log.
  co_return std::unexpected(std::move(removed).error());
}

}  // namespace vossel::pack
