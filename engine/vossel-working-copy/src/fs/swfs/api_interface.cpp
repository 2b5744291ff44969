/*
 * Answers every SWFS call that can report an error with one and the same internal error, so no
 * mount, freeze, thaw or wait succeeds here. The arguments are left unnamed because none of them
 * is looked at.
 */
#include "vossel/working_copy/fs/swfs/api_interface.hpp"

#include <string>

namespace vossel::working_copy {

error_set::FilesystemProviderError swfs_unavailable_error(std::source_location loc) {
  return error_set::FilesystemProviderError::internal(std::string(kSwfsUnavailable), loc);
}

std::expected<void, error_set::FilesystemProviderError> swfs_freeze(const std::shared_ptr<SwfsFileSystem>&) {
  return std::unexpected(swfs_unavailable_error());
}

std::expected<void, error_set::FilesystemProviderError> swfs_thaw(const std::shared_ptr<SwfsFileSystem>&,
                                                                  const TouchedPathSet&, bool) {
  return std::unexpected(swfs_unavailable_error());
}

std::expected<std::shared_ptr<SwfsFileSystem>, error_set::FilesystemProviderError> swfs_mount_call(
    const std::vector<char>&, const std::vector<char>&, const std::vector<char>&) {
  return std::unexpected(swfs_unavailable_error());
}

std::expected<void, error_set::FilesystemProviderError> swfs_wait_until_ready(const std::shared_ptr<SwfsFileSystem>&) {
  return std::unexpected(swfs_unavailable_error());
}

// Without a return value there is no way to report the error, so closing does nothing and accepts
// a null pointer too.
void swfs_close(const std::shared_ptr<SwfsFileSystem>&) {}

}  // namespace vossel::working_copy
