#pragma once
// Small pure helpers applied to git's output and to path lists. None touches
// the file system or runs git.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw2::git {

// The first three white-space fields of `line` (copied), or nothing when it
// has fewer than three.
std::optional<std::array<std::string, 3>> split_three_fields(std::string_view line);

// "refs/remotes/<name> <number>" -> (name, number); nothing for other refs,
// for "<remote>/HEAD", or when the number is not an unsigned 64-bit decimal.
std::optional<std::pair<std::string, std::uint64_t>> parse_remote_ref_line(std::string_view line);

// The next entry at or after `position` that is not empty once every '/' is
// trimmed at both ends (a view into that entry); advances `position` past it.
std::optional<std::string_view> next_trimmed_path(std::span<const std::string> entries, std::size_t& position);

// "<base>/<path>" for each path, lossily decoded, backslashes turned into slashes.
std::vector<std::string> prefix_paths_with_base(const std::filesystem::path& base,
                                                std::vector<std::filesystem::path> paths);

// True when `path` has at least one component and all are plain names: no
// root, no leading ".", no "..". Inner "." and repeated separators are skipped.
bool is_plain_relative_path(const std::filesystem::path& path);

// `folder` without its trailing "/" ("work/proj/" is the folder proj in
// work), so its parent and last component are the folder's own; "/" stays.
std::filesystem::path without_trailing_separators(const std::filesystem::path& folder);

// The entries that equal no line of `text` (lines split at LF, one trailing CR
// dropped), in their order.
std::vector<std::string_view> remove_listed_lines(std::vector<std::string_view> entries, std::string_view text);

}  // namespace tw2::git
