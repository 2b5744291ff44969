#pragma once
// Mount paths: the text under which an SWFS instance is mounted and
// registered, derived from the instance path.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::working_copy {

inline constexpr std::string_view kMakeMountPathContext = "Failed to make mount path";

// The instance path's last component joined onto its canonical parent
// (links resolved); a single component stands alone. `InvalidPath` carrying
// the path when it has no last component (empty, "/", ending in "..") or
// its parent cannot be made canonical.
std::expected<std::string, error_set::PathError> make_mount_path(std::string_view instance_path);

// The mount path as the platform takes it: without a leading "\\?\",
// NUL-terminated. "Unable to strip prefix off mount path" when nothing
// follows the prefix; context "Turning mount path into a CString" for a NUL.
std::expected<std::vector<char>, error_set::FilesystemProviderError> mount_path_to_c_string(
    std::string_view mount_path);

}  // namespace vossel::working_copy
