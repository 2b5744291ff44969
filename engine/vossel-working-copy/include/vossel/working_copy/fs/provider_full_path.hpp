#pragma once
// The absolute on-disk path of a repository path in a provider's working
// copy, for code that must touch a file by its name (merge results, commit
// preparation, metadata handling). Asynchronous in form, like every provider
// call, but it completes at once and reads nothing: the path is joined onto
// the provider's root by join_path_for_change (provider_paths.hpp), so a
// path that could leave the root (absolute, "..") or names an engine folder
// is `InvalidPath`, never a join.
//
// A virtual provider answers exactly as the native one does for the same
// root (its mount path), so callers never need to know which one they hold.

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <source_location>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/swfs/filesystem.hpp"
#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

asio::awaitable<std::expected<std::filesystem::path, error_set::PathError>> resolve_provider_full_path(
    const OsFilesystemProvider& provider, VosselPath path,
    std::source_location location = std::source_location::current());

asio::awaitable<std::expected<std::filesystem::path, error_set::PathError>> resolve_provider_full_path(
    const SwfsFilesystemProvider& provider, VosselPath path,
    std::source_location location = std::source_location::current());

}  // namespace vossel::working_copy
