#pragma once
// What a commit of a repository that lives inside the top repository's
// working copy (a linked repository in its link's folder, a layer at its
// target path) takes from that working copy.
//
// Such a repository has no engine folder of its own, so its path filter is
// its own ignore file in its folder plus the built-in exclusions: the top
// repository's ignore file, instance rules and view speak of the top
// repository's paths and do not decide for it.
//
// The modified-time records of the files its commit reads belong to the
// top repository: its scans and staging walk the whole working copy with
// the top repository's records, at the paths from the working copy's root.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "vossel/commit/fragment.hpp"
#include "vossel/commit/revision_create.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/repository_filter.hpp"

namespace vossel::commit {

// The filter of the repository whose files lie in `folder`. Errors: an
// ignore file that does not parse, with "Failed to load repository filter".
CommitOutcome<std::shared_ptr<const state::RepositoryFilter>> nested_repository_filter(
    const std::filesystem::path& folder);

// Records keyed for `top`, below `folder` (from `top`'s working-copy root).
ModifiedTimePlacement nested_records_placement(const repository::Repository& top, std::string_view folder);

// The file system's time before a commit reads its files (`top`'s clock
// probe); nothing in a dry run or when the clock cannot be read.
asio::awaitable<std::optional<std::uint64_t>> clock_before_reading(const repository::Repository& top);

// Stores the records `operation` queued into `top`'s records, once the
// revision they vouch for stands; nothing in a dry run. Never fails. A time
// not before `read_from` is not trusted (file_probe.hpp).
asio::awaitable<void> store_nested_records(const repository::Repository& top,
                                           working_copy::FilesystemOperation& operation,
                                           std::optional<std::uint64_t> read_from);

}  // namespace vossel::commit
