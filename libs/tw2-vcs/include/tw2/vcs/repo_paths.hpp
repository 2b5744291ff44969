#pragma once
// Repository identifiers and the "/"-separated text paths that both back ends
// and the command handlers share. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"

namespace tw2::vcs {

// The normalised repository identifier: "" (the root repository) stays "";
// otherwise every "\" becomes "/" and no piece may be empty, "." or "..".
// Fails with `Internal` "Invalid repository id: <id as received>".
std::expected<std::string, VcsError> parse_repository_id(std::string_view id);

// "prefix/relative"; an empty side gives the other side alone.
std::string join_with_slash(std::string_view prefix, std::string_view relative);

// `b` joined onto `a` (an absolute `b` replaces `a`); an empty side gives the
// other side alone.
std::filesystem::path join_optional_path(const std::filesystem::path& a, const std::filesystem::path& b);

// What is left of `path` below `prefix`, compared component by component. An
// empty prefix gives `path` whole; a path that is not under `prefix`, or equals
// it, gives nothing.
std::optional<std::filesystem::path> path_after_prefix(const std::filesystem::path& prefix,
                                                       const std::filesystem::path& path);

// The text after the last "/" ("" for a text ending in "/"; the whole text
// when it has no "/"). A view into `text`.
std::string_view last_path_part(std::string_view text);

// 0 for ""; otherwise the number of "/"-separated pieces, empty ones included.
std::size_t count_path_parts(std::string_view text);

// The paths, in input order, whose text (lossy UTF-8, "\" read as "/") equals
// one of `folders` or lies below one. No folders select nothing.
std::vector<std::filesystem::path> select_paths_within(std::span<const std::filesystem::path> paths,
                                                       std::span<const std::string> folders);

// The kind of a sparse command's request, as far as path protection cares:
// only a request to make paths sparse can touch the project folder.
enum class SparseActionKind : std::uint8_t { MakeSparse = 0, Other = 1 };

// For a MakeSparse request, the requested paths (in order) that are ".tw" or
// lie below it; the sparse commands refuse those with `ProtectedPath`. Any
// other request gives an empty list.
std::vector<std::filesystem::path> protected_project_folder_paths(SparseActionKind kind,
                                                                  std::span<const std::filesystem::path> requested);

}  // namespace tw2::vcs
