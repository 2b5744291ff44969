/*
 * Turns a repository path into a full path on disk for either provider, joining it through
 * join_path_for_change onto the OS provider's root or the SWFS provider's mount path, with a
 * refused path returned as a PathError.
 */
#include "vossel/working_copy/fs/provider_full_path.hpp"

#include "vossel/working_copy/fs/provider_paths.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

asio::awaitable<std::expected<std::filesystem::path, error_set::PathError>> resolve_provider_full_path(
    const OsFilesystemProvider& provider, VosselPath path, std::source_location location) {
  co_return join_path_for_change(path, provider.root(), location);
}

asio::awaitable<std::expected<std::filesystem::path, error_set::PathError>> resolve_provider_full_path(
    const SwfsFilesystemProvider& provider, VosselPath path, std::source_location location) {
  co_return join_path_for_change(path, provider.mount_path(), location);
}

}  // namespace vossel::working_copy
