/*
 * Relates repository-relative paths to a list of scope roots, and turns lists of path texts into
 * parsed paths. Matching is by whole components on exact text, without case folding.
 */
#include "vossel/reset/scope_match.hpp"

#include "vossel/error_set/context_steps.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/relativize.hpp"

namespace vossel::reset {

// A root at or above the path is looked for first, and the first in list order wins, not the
// deepest. With roots "a" and "a/b", the path "a/b/c" gives index 0 and the rest "b/c".
ScopeMatch match_path_against_scopes(std::string_view path, const std::vector<std::string>& roots) {
  // The empty path is the top of the tree, so it contains every root.
  if (path.empty()) {
    if (roots.empty()) return ScopeOutside{};
    ScopeContains all;
    for (std::size_t i = 0; i < roots.size(); ++i) all.indexes.push_back(i);
    return all;
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots[i];
    if (root.empty()) continue;
    if (path == root) return ScopeInside{i, path::empty_vossel_path_value()};
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
      return ScopeInside{i, path::vossel_path_value_from_str(path.substr(root.size() + 1))};
  }
  // No root holds the path, so collect the roots below it. For "a", the root "a/x" counts and
  // "ab/y" does not.
  ScopeContains below;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots[i];
    if (root.size() > path.size() && root.starts_with(path) && root[path.size()] == '/') below.indexes.push_back(i);
  }
  if (below.indexes.empty()) return ScopeOutside{};
  return below;
}

std::vector<path::VosselPath> filter_paths_outside_scopes(const std::vector<std::string>& paths,
                                                          std::string_view working_tree,
                                                          const std::vector<std::string>& roots) {
  std::vector<path::VosselPath> out;
  for (const auto& text : paths) {
    auto relative = path::relativize_path_under_root(working_tree, text, path::RootCaseRule::Exact);
    // Paths that cannot be made relative to the working tree are skipped without an error.
    if (!relative) continue;
    if (std::holds_alternative<ScopeInside>(match_path_against_scopes(path::path_ref_as_str(*relative), roots))) continue;
    out.push_back(std::move(*relative));
  }
  return out;
}

std::expected<std::vector<path::VosselPath>, error_set::FileResetError> parse_layer_target_paths(
    const std::vector<std::string>& texts) {
  std::vector<path::VosselPath> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    // One bad text fails the whole call, and the paths parsed so far are discarded.
    auto parsed = path::parse_repo_relative_path(text);
    if (!parsed) {
      return std::unexpected(error_set::FileResetError::wrap(error_set::share_whole_error(std::move(parsed).error()),
                                                             "Invalid layer target path " + text));
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace vossel::reset
