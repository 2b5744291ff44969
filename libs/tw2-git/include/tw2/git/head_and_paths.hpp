#pragma once
// Small synchronous helpers called many times per refresh; none starts a
// process: the checked-out branch read from the repository's files, ref
// storage detection, ordering and collecting slash-separated paths, the
// count pair of `rev-list --left-right --count`, and a git folder as text.
// (is_safe_relative_path lives with the submodule rules.)

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/branches.hpp"

namespace tw2::git {

// Branch, Detached, or Undecided when only git can tell.
using HeadReading = HeadRead;
inline HeadReading read_head_branch_from_files(const std::filesystem::path& dir) {
  return read_head_branch_direct(dir);
}

// The git folder's config mentions "refstorage" in any letter case; an
// unreadable config answers true.
bool declares_ref_storage(const std::filesystem::path& git_dir);

// Segment by segment, bytes within a segment ("a/b" < "a/b/c" < "a.b").
std::strong_ordering compare_slash_paths(std::string_view a, std::string_view b);

// Adds `text` to `set`, and to `list` unless the list holds it already.
void push_unique_path(std::string_view text, std::set<std::string>& set, std::vector<std::string>& list);

// Exactly two white-space separated unsigned 32-bit decimals ("+" allowed).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_count_pair(std::string_view text);

// `text` without leading and trailing '/'.
std::string_view trim_slashes(std::string_view text);

// The name a submodule goes by in messages: its path's last segment ('\'
// read as '/', trailing '/' ignored), or the whole path when that is empty.
std::string submodule_display_name(std::string_view path);

// The git folder of the working tree `dir` as text.
std::string git_dir_text(const std::filesystem::path& dir);

}  // namespace tw2::git
