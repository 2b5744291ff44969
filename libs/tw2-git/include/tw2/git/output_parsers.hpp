#pragma once
// Parsers of git's line-oriented output: diff --numstat, cat-file
// --batch-check, ls-tree -l and -z gitlink lines, the ahead/behind text of
// for-each-ref, and path lists prepared for git. None fails: lines that do not
// parse are skipped. Quoted paths are kept exactly as git wrote them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <filesystem>

#include "tw2/git/history_types.hpp"

namespace re2 {
class RE2;
}

namespace tw2::git {

enum class TreeEntryKind : std::uint8_t { File, Directory, Submodule, Symlink };

struct TreeEntry {
  std::string name;       // last path component (the whole path when it has none)
  std::string path;       // as git printed it
  std::string object_id;
  std::optional<std::uint64_t> size;  // absent for "-"
  TreeEntryKind kind = TreeEntryKind::File;
  bool operator==(const TreeEntry&) const = default;
};

// One entry (status Modified) per counted line of `diff --numstat`.
std::vector<CommitFileChange> parse_git_diff_numstat(std::string_view output);
// The same from `--numstat -z`: "added<TAB>deleted<TAB>path" records, or for
// a rename an empty path followed by the old and the new path. Pure.
std::vector<CommitFileChange> parse_git_diff_numstat_z(std::string_view output);

// Object id -> size from `cat-file --batch-check` (missing objects skipped;
// a later line for the same id wins).
std::unordered_map<std::string, std::uint64_t> parse_batch_check_sizes(std::string_view output);

// "^(\d+) (\S+) ([0-9a-f]+)\s+([\d-]+)\t(.+)$": mode, type, id, size, path.
const re2::RE2& ls_tree_line_pattern();
// "\[(?:ahead (\d+))?(?:, )?(?:behind (\d+))?\]": ahead count, behind count.
const re2::RE2& ahead_behind_pattern();

// One line of `ls-tree -l` output (without its newline); nothing when it does not fit.
std::optional<TreeEntry> parse_ls_tree_long_line(std::string_view line);

// One record of `ls-tree` without "-l" (no size column); the entry has no size.
std::optional<TreeEntry> parse_ls_tree_line(std::string_view line);

// The entries of `ls-tree -l` output.
std::vector<TreeEntry> parse_ls_tree_long(std::string_view output);

// The ahead and behind counts of a for-each-ref tracking text ("[ahead 1, behind 2]").
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_ahead_behind(std::string_view text);

// (path, commit) of a submodule (mode 160000) line of ls-tree output.
std::optional<std::pair<std::string, std::string>> parse_gitlink_line(std::string_view line);

// Each path's bytes with '\' turned into '/', leaving out paths holding LF or CR.
std::vector<std::string> pathspec_lines(std::span<const std::filesystem::path> paths);

// Each text without its leading and trailing slashes, leaving out empty results.
std::vector<std::string> trimmed_nonempty_paths(std::span<const std::string> paths);

}  // namespace tw2::git
