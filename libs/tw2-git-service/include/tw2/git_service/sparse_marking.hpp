#pragma once
// Which paths of a tree a sparse checkout leaves out, and the marking of a
// built tree with it: `is_sparse` on excluded nodes, `is_partial` on folders
// with both excluded and kept files below. Paths compare without ASCII case.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/submodule_rules.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {

struct SparsePattern {
  std::string text;  // trimmed, "!", "/" and a final "/" stripped, lower-cased
  bool negated = false;
  bool anchored = false;
  bool dir_only = false;
  bool is_glob = false;  // holds "*", "?" or "["
  // A glob whose brackets do not close never matches (it failed to compile).
  bool glob_valid = false;
};

struct SparseMatcher {
  git::SparseMode mode = git::SparseMode::None;
  std::vector<std::string> lines;        // the settings' lines, lower-cased
  std::vector<SparsePattern> patterns;   // non-cone mode only
  bool case_insensitive = true;          // paths are lower-cased before matching
};

// "disabled", "cone", "noncone".
std::string_view sparse_mode_text(git::SparseMode mode);

SparseMatcher build_sparse_matcher(git::SparseMode mode, const std::vector<std::string>& lines);

// True when `path` ("/"-separated, relative) lies outside the selection.
// Cone: top-level files are always in; a path is in when it is, lies in, or
// leads to a cone folder, or is a file directly in a folder that leads to one.
// Non-cone: the deepest matching pattern decides, a later one among equals; a
// folder that holds an included pattern's target counts as in.
bool sparse_path_is_excluded(std::string_view path, const SparseMatcher& matcher, bool is_dir);

// Per node: (some file below it is sparse, some file below it is kept), from
// the nodes' `is_sparse` and parent links.
std::vector<std::pair<bool, bool>> sparse_descendant_flags(const std::vector<TreeNode>& nodes);

// Sets `is_sparse` and `is_partial` of every node (clears both when `mode` is
// None). Needs the parent links of a freshly built tree. Returns the pass's
// duration (diagnostics only).
std::chrono::nanoseconds arena_tree_mark_sparse(ArenaTree& tree, git::SparseMode mode,
                                                const std::vector<std::string>& lines);

}  // namespace tw2::git_service
