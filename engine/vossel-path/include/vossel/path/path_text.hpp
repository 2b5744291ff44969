#pragma once
// Text operations on '/'-separated path texts (display or key texts, never
// mixed in one call). Bytewise; no allocation except where a string is
// returned; no failure.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// True when `path` equals `prefix` or continues it with '/'. The empty prefix
// holds only the empty path and paths that begin with '/'.
bool vossel_path_has_dir_prefix(std::string_view path, std::string_view prefix);

// The rest of `path` below the directory `prefix`: the whole path for an
// empty prefix, the empty text for a path equal to the prefix, the text after
// the prefix and its '/' (further leading '/' dropped) otherwise; nullopt when
// the path does not continue the prefix ("a/bc" is not below "a/b").
std::optional<std::string_view> vossel_path_strip_dir_prefix(std::string_view path, std::string_view prefix);
std::optional<std::string_view> vossel_path_strip_dir_prefix(const VosselPath& path, const VosselPath& prefix);

// True when some '/'-separated component is exactly "..".
bool vossel_path_has_parent_component(std::string_view path);

// The text before the last '/'; nullopt without '/' ("/a" gives "").
std::optional<std::string_view> vossel_path_parent(std::string_view path);
// As vossel_path_parent, but a text without '/' gives the empty text.
std::string_view vossel_path_parent_or_empty(std::string_view path);
// The text after the last '/'; the whole text without '/'.
std::string_view vossel_path_file_name(std::string_view path);

// True when the texts are equal or one lies below the other; the empty text
// overlaps every text.
bool vossel_paths_overlap(std::string_view a, std::string_view b);

// `base` and `relative` with exactly one '/' between them (a trailing '/' of
// the first and a leading '/' of the second are dropped); an empty second
// part gives the first without its trailing '/'.
std::string join_vossel_paths(std::string_view base, std::string_view relative);

// The canonical order of path sets: bytewise with '/' ranked below every
// other byte, the shorter first on a common prefix, so every path is directly
// followed by the paths below it (a, a/b, a/c, a-b, a.b).
std::strong_ordering compare_path_order(std::string_view a, std::string_view b);

// The number of leading components that `a` and `b` share exactly.
std::size_t count_common_components(std::string_view a, std::string_view b);

}  // namespace vossel::path
