/*
 * Decides which paths a sparse checkout leaves out and marks tree nodes to match. Settings lines
 * are compiled into a SparseMatcher with ASCII letters lowered; each path is lowered the same way
 * and tested by cone folders or by patterns, depending on the mode. Marking a tree takes two
 * passes: one tests each node alone, the next finds folders that hold both kept and left-out
 * files. Paths must use forward slashes before they reach the matcher.
 */
#include "tw2/git_service/sparse_marking.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "tw2/git/text.hpp"

namespace tw2::git_service {
namespace {

using git::ascii_lower;

std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A cone keeps more than its own content: files at the root, the folders leading to it and files
// directly inside those folders. With the cone "a/b/c", the folder "a/b" and the file "a/x" are
// selected, while the folder "a/d" and the file "a/d/x" are not.
bool cone_selects(std::string_view path, const std::vector<std::string>& lines, bool is_dir) {
  const auto last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos && !is_dir) return true;
  const std::string_view parent = is_dir || last_slash == std::string_view::npos ? std::string_view()
                                                                                  : path.substr(0, last_slash);
  // The slash test keeps "src2" from counting as below "src"; the size test comes first so the
  // index stays in range.
  auto below = [](std::string_view text, std::string_view prefix) {
    return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == '/';
  };
  for (const std::string& line : lines) {
    const std::string_view cone = strip_slashes(line);
    if (cone.empty()) continue;
    if (path == cone || below(path, cone) || below(cone, path)) return true;
    if (!parent.empty() && below(cone, parent)) return true;
  }
  return false;
}

// fnmatch reads an unclosed "[" as a literal; such a pattern is taken as one
// that failed to compile.
bool glob_brackets_close(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
    // A "]" right after the opening is a member of the set, not its end, so "[]" is unclosed and
    // "[]a]" closes at its last character.
    if (j < text.size() && text[j] == ']') ++j;
    while (j < text.size() && text[j] != ']') ++j;
    if (j >= text.size()) return false;
    i = j;
  }
  return true;
}

bool pattern_matches(const SparsePattern& p, const std::string& candidate) {
  if (!p.is_glob) return candidate == p.text;
  if (!p.glob_valid) return false;
  // Case is already folded on both sides; "*" and "?" never cross "/".
  return ::fnmatch(p.text.c_str(), candidate.c_str(), FNM_PATHNAME) == 0;
}

// The length of the deepest prefix of `path` (itself, then each enclosing
// folder) at which `p` matches and applies; a pattern for folders only applies
// to the path itself only when it is a folder.
std::optional<std::size_t> pattern_decides(const SparsePattern& p, const std::string& path, bool is_dir) {
  // For "a/b/c" the ends are 5, 3 and 1. The loop below stops at a slash at index 0, since slash -
  // 1 would wrap around and search from the end again.
  std::vector<std::size_t> ends{path.size()};
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
    ends.push_back(slash);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (i == 0 && p.dir_only && !is_dir) continue;
    const std::string prefix = path.substr(0, ends[i]);
    if (pattern_matches(p, prefix)) return ends[i];
    // An unanchored pattern is also tried from each folder down: "docs" on "src/docs/a.md" fails
    // for the full path, then matches the tail of "src/docs" and returns 8.
    if (p.anchored) continue;
    for (auto at = prefix.find('/'); at != std::string::npos; at = prefix.find('/', at + 1))
      if (pattern_matches(p, prefix.substr(at + 1))) return ends[i];
  }
  return std::nullopt;
}

// The deepest match wins, and on equal depth the later line. With "/src" then "!/src/gen", the
// path "src/gen/a.c" is decided at 3 and then at 7, so it is excluded; in reverse order the match
// at 3 is skipped and the result is the same. A path that nothing matches is excluded.
bool noncone_excluded(const std::string& path, const SparseMatcher& m, bool is_dir) {
  bool matched = false, included = false, holds_included = false;
  std::size_t best = 0;
  for (std::size_t i = 0; i < m.patterns.size(); ++i) {
    const SparsePattern& p = m.patterns[i];
    if (p.text.empty()) continue;
    if (auto length = pattern_decides(p, path, is_dir)) {
      if (matched && best > *length) continue;
      included = !p.negated;
      best = *length;
      matched = true;
      continue;
    }
    // A folder stays when an included pattern lies below it, as "src" does for "src/lib", even if
    // another line excludes the folder itself. A later negated line with the same text takes that
    // back.
    if (is_dir && !p.negated && p.text.size() > path.size() && p.text.starts_with(path) && p.text[path.size()] == '/') {
      bool revoked = false;
      for (std::size_t j = i + 1; j < m.patterns.size(); ++j)
        revoked = revoked || (m.patterns[j].negated && m.patterns[j].text == p.text);
      if (!revoked) holds_included = true;
    }
  }
  return !(included || holds_included);
}

}  // namespace

SparseMatcher build_sparse_matcher(git::SparseMode mode, const std::vector<std::string>& lines) {
  SparseMatcher m;
  m.mode = mode;
  for (const std::string& line : lines) m.lines.push_back(ascii_lower(line));
  if (mode != git::SparseKind::Patterns) return m;
  for (const std::string& line : lines) {
    SparsePattern p;
    std::string_view text = git::trim(line);
    // The marks are peeled from the outside in: "!/Build/" becomes negated, anchored and for
    // folders only, with the text "build". A line of just "/" leaves an empty text, which
    // noncone_excluded skips.
    if (text.starts_with('!')) {
      p.negated = true;
      text.remove_prefix(1);
    }
    if (text.starts_with('/')) {
      p.anchored = true;
      text.remove_prefix(1);
    }
    if (text.ends_with('/')) {
      p.dir_only = true;
      text.remove_suffix(1);
    }
    p.is_glob = text.find_first_of("*?[") != std::string_view::npos;
    p.text = ascii_lower(text);
    p.glob_valid = p.is_glob && glob_brackets_close(p.text);
    m.patterns.push_back(std::move(p));
  }
  return m;
}

bool sparse_path_is_excluded(std::string_view path, const SparseMatcher& matcher, bool is_dir) {
  const std::string lower = ascii_lower(path);
  switch (matcher.mode) {
    case git::SparseMode::None: return false;
    case git::SparseMode::Cone: return !cone_selects(lower, matcher.lines, is_dir);
    case git::SparseKind::Patterns: return noncone_excluded(lower, matcher, is_dir);
  }
  return false;
}

std::string_view sparse_mode_text(git::SparseMode mode) {
  switch (mode) {
    case git::SparseMode::None: return "disabled";
    case git::SparseMode::Cone: return "cone";
    case git::SparseMode::Patterns: return "noncone";
  }
  return "disabled";
}

// For each node, first tells that some file below is sparse and second that some file below is
// not. Folders' own marks are not counted, so a folder without files has neither.
std::vector<std::pair<bool, bool>> sparse_descendant_flags(const std::vector<TreeNode>& nodes) {
  std::vector<std::pair<bool, bool>> below(nodes.size());
  for (const TreeNode& node : nodes) {
    if (node.kind == git::TreeNodeKind::Directory || !node.parent) continue;
    for (auto up = node.parent; up && *up < nodes.size(); up = nodes[*up].parent) {
      auto& flags = below[*up];
      if (flags.first && flags.second) break;  // its ancestors have both already
      (node.is_sparse ? flags.first : flags.second) = true;
    }
  }
  return below;
}

std::chrono::nanoseconds arena_tree_mark_sparse(ArenaTree& tree, git::SparseMode mode,
                                                const std::vector<std::string>& lines) {
  const auto started = std::chrono::steady_clock::now();
  if (mode == git::SparseMode::None) {
    for (TreeNode& node : tree.nodes) node.is_sparse = node.is_partial = false;
    return std::chrono::steady_clock::now() - started;
  }
  const SparseMatcher matcher = build_sparse_matcher(mode, lines);
  for (TreeNode& node : tree.nodes) {
    node.is_partial = false;
    // A node with an empty path is not sparse itself, yet as a folder it can still become partial
    // below.
    if (node.path.empty()) {
      node.is_sparse = false;
      continue;
    }
    std::string path = git::utf8_lossy(node.path);
    std::replace(path.begin(), path.end(), '\\', '/');
    node.is_sparse = sparse_path_is_excluded(path, matcher, node.kind == git::TreeNodeKind::Directory);
  }
  // Reads the files' is_sparse marks, so it must run after the loop above has set them all.
  const auto below = sparse_descendant_flags(tree.nodes);
  for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
    TreeNode& node = tree.nodes[id];
    if (node.kind == git::TreeNodeKind::Directory && below[id].first && below[id].second) node.is_partial = true;
  }
  return std::chrono::steady_clock::now() - started;
}

}  // namespace tw2::git_service
