/*
 * Removes a folder tree from the working copy, sparing the engine's own folders. The path is
 * joined to the base and checked for links above it before anything is deleted, and a failed
 * removal gets one more try.
 */
#include "vossel/working_copy/fs/working_files.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/working_copy/fs/link_containment.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

asio::awaitable<ProviderResult<void>> provider_remove_tree_keeping_engine_folders(
    std::shared_ptr<FilesystemOperation> operation, VosselPath path) {
  // The path is registered with the operation even when that is virtual, since the left side runs
  // first. Either way out counts as success with nothing removed.
  if (!begin_changing_path_operation(*operation, path) || operation->is_virtual()) co_return ProviderResult<void>{};
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return std::unexpected(error_set::FilesystemProviderError(std::move(joined).error()));
  // As below a file, nothing of this tree lies beyond a link to be removed.
  auto beyond = co_await lies_beyond_a_link(operation->base_path(), *joined, false);
  if (!beyond) co_return std::unexpected(make_provider_error_from_display(beyond.error()));
  if (*beyond) co_return ProviderResult<void>{};
  const io::IoDriver driver = io::default_io_driver();
  // No folder is named by the empty text: only the engine's folders are kept.
  auto removed = co_await io::io_driver_clear_tree(driver, *joined, std::string());
  if (removed) co_return ProviderResult<void>{};
  VOSSEL_LOG(base::kLogInfo, path::kWorkingCopyFsLogTarget,
             "Error deleting " + joined->native() + ": " + removed.error().display() +
                 " - retry after making it removable");
  (void)co_await io::io_driver_make_dir_writable(driver, *joined);
  // The outcome of changing the permissions is ignored because this second pass decides: its error
  // is the one returned, while the first is only logged.
  removed = co_await io::io_driver_clear_tree(driver, *joined, std::string());
  if (!removed) co_return std::unexpected(make_provider_error_from_display(removed.error()));
  co_return ProviderResult<void>{};
}

}  // namespace vossel::working_copy
