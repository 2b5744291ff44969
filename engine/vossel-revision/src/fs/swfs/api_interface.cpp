/*
 * Answers both freeze and thaw with the same internal error built from kSwfsUnavailable; the
 * arguments are ignored, so a call leaves the file system handle and the touched-path set as they
 * were.
 */
#include "vossel/revision/fs/swfs/api_interface.hpp"

#include <string>

namespace vossel::revision {

error_set::FilesystemProviderError swfs_unavailable_error() {
  return error_set::FilesystemProviderError::internal(std::string(kSwfsUnavailable));
}

std::expected<void, error_set::FilesystemProviderError> swfs_freeze(const std::shared_ptr<SwfsFileSystem>&) {
  return std::unexpected(swfs_unavailable_error());
}

std::expected<void, error_set::FilesystemProviderError> swfs_thaw(const std::shared_ptr<SwfsFileSystem>&,
                                                                  const TouchedPathSet&, bool) {
  return std::unexpected(swfs_unavailable_error());
}

}  // namespace vossel::revision
