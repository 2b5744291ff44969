#pragma once
// The destination rules of writing stored content out: which destinations a
// call without the write token may use, how an output text becomes an
// absolute destination, and what may already stand there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::file_ops {

using error_set::FileWriteError;

struct Destination {
  std::filesystem::path absolute;
  // Relative to the working-tree root; none outside the tree.
  std::optional<path::VosselPath> relative;
};

// `path` relative to `root`, or none when it cannot be related to the root
// (outside it, or refused there).
std::optional<path::VosselPath> relative_path_under_root(const std::filesystem::path& root, std::string_view path);

// Without the write token a call stays out of the working tree: `output`
// empty, ".", or at or below `root` (also where the engine folder is) fails
// with WriteRequired. With the token anything passes.
std::expected<void, FileWriteError> check_destination_write_access(const std::filesystem::path& root,
                                                                   std::string_view output, bool write_access);

// An output starting with "/" is taken unchanged, any other is made absolute
// against the process's working directory ("invalid path: {output}" when
// that fails). A destination below the root that cannot be related to it
// (the engine folder, a refused name) is "invalid path: {output}" as well:
// writing there would bypass the working copy's rules.
std::expected<Destination, FileWriteError> resolve_output_destination(const std::filesystem::path& root,
                                                                      std::string_view output);

// What may stand at the destination: nothing; never a directory; anything
// else only when `force` is set. Refusals are "invalid path: {text}".
std::expected<void, FileWriteError> check_destination_kind(std::uint8_t kind, std::string_view text, bool force);

// Passes `value` on for a file (kind 2, as above); any other kind is refused
// with the message-only error (InvalidArguments) whose text is
// "path is not a file": only files are hashed.
template <class T>
std::expected<T, error_set::FileError> require_file_kind(std::uint8_t kind, T value) {
  if (kind == 2) return value;
  return std::unexpected(error_set::FileError::make(error_set::InvalidArguments{"path is not a file"}));
}

}  // namespace vossel::file_ops
