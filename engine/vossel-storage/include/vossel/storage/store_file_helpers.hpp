#pragma once
// Small file and name helpers shared by the content stores and the engine's
// storage calls. The asynchronous ones run their system calls on the syscall
// pool through the process-wide I/O backend.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::storage {

// `InvalidArguments` with the reason "item offset {offset} starts past the
// {content_size} byte content"; one frame at `location`, without context.
// For a storage read whose item offset is greater than the content read (an
// offset equal to the content size is fine).
error_set::StorageError invalid_item_offset_error(std::uint64_t offset, std::uint64_t content_size,
                                                  std::source_location location = std::source_location::current());

// Makes sure the directory of `target` exists, creating every missing
// directory on the way. A target without a parent (the root, a bare name, an
// empty path) succeeds without doing anything. On failure: `Internal` with the
// I/O error as source and one frame whose context is "creating the directory
// of " followed by `target` itself. Not retried.
asio::awaitable<std::expected<void, error_set::StorageError>> ensure_parent_directory(std::filesystem::path target);

// Whether `path` exists (symbolic links followed). Only not-found is an
// answer (false); every other error, e.g. not-a-directory for a path below a
// regular file, is returned unchanged.
asio::awaitable<io::IoResult<bool>> store_path_exists(std::filesystem::path path);

// The byte named by exactly two lower-case hexadecimal digits ("00" to "ff"),
// the form of the stores' fan-out group folders and of the two characters after
// "index_" in group index file names; nullopt for anything else ("FF", "f").
std::optional<std::uint8_t> parse_hex_byte_name(std::string_view text);

}  // namespace vossel::storage
