#pragma once
// Where the file operations may put what they write, and the small checks
// they share: a destination inside the working tree needs write access, a
// directory is never a destination, and an existing file only with force.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::reset {

template <class T>
using WriteResult = std::expected<T, error_set::FileWriteError>;

struct Destination {
  std::string absolute;
  std::optional<path::VosselPath> relative;  // set when it lies inside the working tree
};

// `path` relative to the working tree `root`; none when it lies outside it
// or names what the working tree never holds.
std::optional<path::VosselPath> relative_path_under_root(std::string_view root, std::string_view path,
                                                         std::optional<std::string_view> current_dir = std::nullopt);

// Without write access, refuses (`WriteRequired`) an output that is empty,
// "." or lies at or below the working tree; anything else passes.
WriteResult<void> check_destination_write_access(std::string_view root, std::string_view output, bool write_access,
                                                 std::optional<std::string_view> current_dir = std::nullopt);

// An absolute output is kept as given; a relative one is joined to
// `current_dir` (the process's directory when none).
WriteResult<Destination> resolve_output_destination(std::string_view root, std::string_view output,
                                                    std::optional<std::string_view> current_dir = std::nullopt);

// Kind bytes of a path's metadata: 0 absent, 1 directory, 2 file, above: other.
// Absent passes; a directory is `InvalidPath`; anything else only with `force`.
WriteResult<void> check_destination_kind(std::uint8_t kind, std::string_view destination, bool force);

// Passes a file (kind 2); anything else fails with "path is not a file".
WriteResult<void> require_file_kind(std::uint8_t kind);

}  // namespace vossel::reset
