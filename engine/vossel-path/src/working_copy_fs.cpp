/*
 * Removes paths and switches executable bits on disk with coroutines over an io driver, handing
 * failures back as values or, in the last function, only to the log. Removal first stats the path
 * to choose between file, single-folder and tree removal, and treats a path that is already absent
 * as success. The mode change starts from a mode the caller may already know and skips the write
 * when the owner bit agrees with the request.
 */
#include "vossel/path/working_copy_fs.hpp"

#include <cerrno>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::path {

namespace {

using base::kLogError;
using base::kLogInfo;

constexpr std::uint32_t kOwnerExecute = 0100;
constexpr std::uint32_t kAllExecute = 0111;
constexpr std::uint32_t kPermissionBits = 07777;

void log_line(std::uint32_t level, const std::string& message) {
  VOSSEL_LOG(level, kWorkingCopyFsLogTarget, message);
}

asio::awaitable<io::IoResult<void>> remove_once(io::IoDriver driver, const std::string& path, bool directory,
                                                DirRemovalMode mode) {
  if (!directory) co_return co_await io::io_driver_remove_file(driver, path);
  if (mode == DirRemovalMode::EmptyOnly) co_return co_await io::io_driver_remove_dir(driver, path);
  co_return co_await io::io_driver_remove_tree(driver, path);
}

}  // namespace

asio::awaitable<io::IoResult<void>> remove_path_from_disk(io::IoDriver driver, std::string path,
                                                          DirRemovalMode mode) {
  // The link itself decides: a link to a directory is unlinked, never emptied.
  auto status = co_await io::io_driver_symlink_stat(driver, path);
  if (!status) {
    // Nothing can stand below a non-folder: that path is gone as well.
    if (status.error().is_not_found() || status.error().is_os(ENOTDIR)) co_return io::IoResult<void>();
    // Reporting success here would let the caller believe the path is gone.
    log_line(kLogInfo, "Stat of path to delete " + path + " failed: " + status.error().display());
    co_return std::unexpected(status.error());
  }
  // The kind is read once, before the loop, so the retry makes the same removal call as the first
  // attempt.
  const bool directory = status->kind == io::FileKind::Directory;
  bool retried = false;
  for (;;) {
    auto removed = co_await remove_once(driver, path, directory, mode);
    // Not found after a successful stat means the path went away in between, which is the state
    // the caller asked for.
    if (removed || removed.error().is_not_found()) co_return io::IoResult<void>();
    // A second attempt is made just for recursive folder removal; files and EmptyOnly removals
    // return their first error. The flag limits the loop to two passes.
    if (directory && mode == DirRemovalMode::Recursive && !retried) {
      log_line(kLogInfo,
               "Error deleting " + path + ": " + removed.error().display() + " - retry after making it removable");
      // Its own failure shows again in the retry's error.
      (void)co_await io::io_driver_make_dir_writable(driver, path);
      retried = true;
      continue;
    }
    log_line(kLogInfo, "Error deleting " + path + ": " + removed.error().display());
    co_return removed;
  }
}

asio::awaitable<io::IoResult<void>> set_executable_bits(io::IoDriver driver, std::string path, bool executable,
                                                        std::optional<std::uint32_t> known_mode) {
  if (!known_mode) {
    auto metadata = co_await io::io_driver_metadata(driver, path);
    if (!metadata) co_return std::unexpected(metadata.error());
    known_mode = metadata->mode;
  }
  // The owner bit alone decides: 0744 with executable true counts as done, and group and others
  // stay without the bit.
  if (((*known_mode & kOwnerExecute) != 0) == executable) co_return io::IoResult<void>();
  // Switching on turns 0644 into 0755; switching off turns 0755 back into 0644.
  const std::uint32_t mode = executable ? (*known_mode | kAllExecute) : (*known_mode & ~kAllExecute);
  // The mask leaves 12 bits, so setuid, setgid and sticky survive, higher bits are dropped and the
  // cast loses nothing.
  co_return co_await io::io_driver_set_permissions(driver, path, static_cast<std::uint16_t>(mode & kPermissionBits));
}

asio::awaitable<void> set_executable_bit_logged(io::IoDriver driver, std::string path, bool executable,
                                                std::optional<io::FileMetadata> known) {
  std::optional<std::uint32_t> known_mode;
  // Without known metadata the mode stays unset, and set_executable_bits reads it from disk.
  if (known) known_mode = known->mode;
  auto outcome = co_await set_executable_bits(driver, path, executable, known_mode);
  if (!outcome) log_line(kLogError, "Failed to set the executable bit of " + path + ": " + outcome.error().display());
}

}  // namespace vossel::path
