#pragma once
// The SWFS platform calls as the engine uses them. SWFS exists only on
// x86-64 Windows; here every call fails with `swfs_unavailable_error` and
// changes nothing. Callers add their own context.

#include <expected>
#include <memory>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::revision {

class SwfsFileSystem;
class TouchedPathSet;

inline constexpr std::string_view kSwfsUnavailable = "SWFS is only available on x86-64 Windows";

// A new error each call: the message above, one frame at the interface.
error_set::FilesystemProviderError swfs_unavailable_error();

// Stops the mount from serving changes while an operation works below it.
std::expected<void, error_set::FilesystemProviderError> swfs_freeze(const std::shared_ptr<SwfsFileSystem>& swfs);
// Lets it serve again, told which paths changed and whether anything did.
std::expected<void, error_set::FilesystemProviderError> swfs_thaw(const std::shared_ptr<SwfsFileSystem>& swfs,
                                                                  const TouchedPathSet& touched, bool modified);

}  // namespace vossel::revision
