#pragma once
// The change tree's input records, one per shown working-copy entry, with the
// file's size, modification time and content key read from disk; and which
// of a list of paths name files rather than folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/status.hpp"

namespace tw2::git {

enum class TreeNodeKind : std::uint8_t { File, Directory, Submodule, Symlink };

struct TreePathRecord {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;  // milliseconds since the Unix epoch
  std::string path;
  std::string name;
  std::optional<std::string> blob_id;
  std::optional<std::string> thumbnail_key;  // "ver:..." for a deleted file, else "wc:<size>_<mtime>:<path>"
  // Text, not std::filesystem::path: building a path object splits it into
  // components, which costs more than the rest of a record on large trees.
  std::optional<std::string> absolute_path;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool is_binary = false;
  bool is_lfs = false;
  bool is_staged = false;
  TreeNodeKind kind = TreeNodeKind::File;
  WorkingCopyFileStatus::Kind status = WorkingCopyFileStatus::Kind::Modified;
  bool operator==(const TreePathRecord&) const = default;
};

// `work_dir` joined with the relative `path` as text (one "/" between).
std::string join_absolute_path(const std::string& work_dir, std::string_view path);

// "unchanged", "modified", ..., "conflicted".
std::string_view node_status_text(WorkingCopyFileStatus::Kind kind);

// The record of one status entry (the worktree side, else the index side);
// nothing when that side is Unchanged or Ignored. Submodules and deleted
// files are not read from disk; metadata follows symbolic links and is left
// out when it cannot be read.
std::optional<TreePathRecord> working_copy_tree_record(const std::filesystem::path& work_dir,
                                                       const WorkingCopyEntry& entry);

// The records of all `entries` (those that give one), in order: the same as
// working_copy_tree_record for each, with the metadata read relative to each
// folder and, for long lists, on a few threads.
std::vector<TreePathRecord> working_copy_tree_records(const std::filesystem::path& work_dir,
                                                      std::span<const WorkingCopyEntry> entries);

// The kind of the stored tree's node at a path, if it has one.
using TreeKindLookup = std::function<std::optional<TreeNodeKind>(std::string_view path)>;

// One flag per path: a node of the tree decides (anything but Directory is a
// file); without one, a path is a file when its last component has an
// extension (a last "." that is not its first character).
std::vector<bool> paths_are_files(const std::vector<std::string>& paths, const TreeKindLookup& tree);

}  // namespace tw2::git
