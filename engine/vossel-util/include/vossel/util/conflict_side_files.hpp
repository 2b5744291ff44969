#pragma once
// Probing for the side files a three-way merge leaves next to a conflicted
// file: the file's name followed by "~mine", "~theirs" or "~base".

#include <array>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "vossel/io/io_error.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::util {

inline constexpr std::array<std::string_view, 3> kConflictSideFileSuffixes = {"~mine", "~theirs", "~base"};

enum class ProviderPathKind { File, Directory, Other };

// The working copy's answer for a repository path: its kind, nullopt when it
// does not exist, or the I/O error of the status query. Stands for the file-
// system provider's metadata query.
using ProviderPathMetadata =
    std::function<asio::awaitable<std::expected<std::optional<ProviderPathKind>, io::IoError>>(path::VosselPath)>;

// True when at least one side file of `path` exists as a file. Side files are
// probed in suffix order (the suffix joins the last component in both texts)
// and the first file found ends the probe; an error of `metadata` counts as
// absent. Never fails. `metadata` must outlive the await.
asio::awaitable<bool> conflict_side_file_exists(const ProviderPathMetadata& metadata, path::VosselPath path);

}  // namespace vossel::util
