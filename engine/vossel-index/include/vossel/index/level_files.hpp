#pragma once
// The level files of a group folder and the services that read, write and
// roll them forward. A level-changing commit stages its bucket files as
// ".new" files, then writes "level.pending" (the commit point), renames the
// ".new" files into place, writes "level" and deletes "level.pending"; a
// "level.pending" found later is rolled forward. All file work runs on the
// I/O pool. Callers hold the group's commit lock, or run at open before any
// other user of the group.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "vossel/index/group.hpp"
#include "vossel/index/index_error.hpp"

namespace vossel::index {

using BucketSet = std::array<bool, kMaxBuckets>;

// The bucket count in the level header at `path`; nullopt when the file does
// not exist; the header's message (or the read error) otherwise.
asio::awaitable<std::expected<std::optional<std::uint32_t>, StoreError>> read_level_header(
    std::filesystem::path path);

// Replaces `path` with a header naming `bucket_count` (through path + ".tmp",
// synced, then renamed; the folder is synced after the rename).
asio::awaitable<std::expected<void, StoreError>> write_level_header(std::filesystem::path path,
                                                                    std::uint32_t bucket_count);
// "level" and "level.pending" of `group_dir`.
asio::awaitable<std::expected<void, StoreError>> write_level_marker(std::filesystem::path group_dir,
                                                                    std::uint32_t bucket_count);
asio::awaitable<std::expected<void, StoreError>> write_level_pending(std::filesystem::path group_dir,
                                                                     std::uint32_t bucket_count);
// Removes "level.pending"; a missing file is success.
asio::awaitable<std::expected<void, StoreError>> delete_level_pending(std::filesystem::path group_dir);

// Rolls a pending level transition forward: with "level.pending" naming P,
// renames the ".new" file of each bucket 0..P-1 into place (a missing one is
// skipped), writes "level" with P and deletes "level.pending"; returns P, or
// nullopt when nothing was pending. A rename that fails otherwise is logged
// and stops the roll-forward with "level.pending" kept, so a later attempt
// can finish it: the old file under that name belongs to the old level.
asio::awaitable<std::expected<std::optional<std::uint32_t>, StoreError>> run_level_fan_out(
    std::filesystem::path group_dir);

// run_level_fan_out on the group's folder; a rolled-forward P becomes the
// committed count and clears the pending one. A memory-only group does nothing.
asio::awaitable<std::expected<void, StoreError>> roll_group_forward(Group& group);

// "level" of `group_dir`: its count; without one, whether the folder holds a
// name of exactly "index_" and two characters (a 256-bucket group from before
// markers) or nothing (also when the folder does not exist).
asio::awaitable<std::expected<GroupLevel, StoreError>> read_group_level(std::filesystem::path group_dir);

// The group-open task: checks the folder ("Failed to read group directory"),
// rolls a pending transition forward ("Failed to recover pending level
// transition for group") and reads the level ("Failed to read level marker for group").
asio::awaitable<std::expected<GroupLevel, StoreError>> open_group_level(std::filesystem::path group_dir);

// open_group_level of a group an opening did not find by listing the index
// folder: a name that is no folder (after following links) reads as an empty
// group, as the listing would have told, instead of failing. Any other outcome
// is open_group_level's.
asio::awaitable<std::expected<GroupLevel, StoreError>> open_unlisted_group_level(std::filesystem::path group_dir);

// open_group_level of each folder, in order, with every file read of the
// folders that have nothing pending done in one I/O-pool job: per folder the
// reads take a few microseconds, and the trip to the pool cost more.
asio::awaitable<std::vector<std::expected<GroupLevel, StoreError>>> open_group_levels(
    std::vector<std::filesystem::path> group_dirs);

// Removes every "index_XY.new" (XY two lower-case hex digits) whose bucket
// is not in `keep`, and the ".tmp" leftovers of "level", "level.pending",
// bucket files and their ".new" files. Other names stay. A failure to remove
// a ".new" file (other than not found) ends the walk with that error.
asio::awaitable<std::expected<void, StoreError>> remove_stale_group_files(std::filesystem::path group_dir,
                                                                          BucketSet keep);

// The groups present under the "index" folder: directories named by exactly
// two lower-case hex digits. nullopt when the folder cannot be listed.
asio::awaitable<std::optional<std::array<bool, kGroupCount>>> list_group_folders(std::filesystem::path index_dir);

// Creates the folder and writes "level" with the bucket count when the group
// has neither a marker nor a pending level and fewer than 256 buckets; on
// success the count becomes the committed one. A group directory with bucket
// files and no marker reads as 256 buckets, so the marker must come first.
// The caller holds the commit lock.
asio::awaitable<std::expected<void, StoreError>> ensure_level_marker(Group& group);

}  // namespace vossel::index
