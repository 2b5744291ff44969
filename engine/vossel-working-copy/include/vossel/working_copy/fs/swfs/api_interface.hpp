#pragma once
// The SWFS platform calls as the engine uses them. SWFS exists only on
// x86-64 Windows; here every call fails with `swfs_unavailable_error` and
// changes nothing. Callers add their own context.

#include <expected>
#include <memory>
#include <source_location>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::working_copy {

class SwfsFileSystem;
class TouchedPathSet;

inline constexpr std::string_view kSwfsUnavailable = "SWFS is only available on x86-64 Windows";

// A new error each call: the message above, whose one frame is the caller's
// location, so a trace tells which platform call failed.
error_set::FilesystemProviderError swfs_unavailable_error(
    std::source_location loc = std::source_location::current());

// Stops the mount from serving changes while an operation works below it.
std::expected<void, error_set::FilesystemProviderError> swfs_freeze(const std::shared_ptr<SwfsFileSystem>& swfs);
// Lets it serve again, told which paths changed and whether anything did.
std::expected<void, error_set::FilesystemProviderError> swfs_thaw(const std::shared_ptr<SwfsFileSystem>& swfs,
                                                                  const TouchedPathSet& touched, bool modified);

// Mounts the instance: the mount name, the write directory and the mount
// path, each NUL-terminated. The mounted file system on success.
std::expected<std::shared_ptr<SwfsFileSystem>, error_set::FilesystemProviderError> swfs_mount_call(
    const std::vector<char>& mount_name, const std::vector<char>& write_path, const std::vector<char>& mount_path);
// Waits until a new mount serves its files.
std::expected<void, error_set::FilesystemProviderError> swfs_wait_until_ready(
    const std::shared_ptr<SwfsFileSystem>& swfs);
// Closes a mount that will not be used (the step its release performs).
void swfs_close(const std::shared_ptr<SwfsFileSystem>& swfs);

}  // namespace vossel::working_copy
