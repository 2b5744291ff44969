/*
 * Moves paths from one folder to another by cutting a prefix off and joining the rest onto a new
 * base. Most functions match the prefix by display text, but relativize_and_rebase matches by
 * folded key. A path outside the prefix gives nullopt, or the root in rebase_or_root.
 */
#include "vossel/path/rebase.hpp"

#include "vossel/path/relativize.hpp"

namespace vossel::path {

namespace {

// `rest` must not start with '/', because the join adds its own separator. An empty rest gives the
// base itself.
VosselPath join_onto(const VosselPath& base, std::string_view rest) {
  return new_shared_path_pair(vossel_path_join_child(base, rest));
}

std::string_view rebase_trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The pair holds the path as given and its new place: prefix "a", base "x/y" and path "a/b" give
// "a/b" and "x/y/b".
std::optional<std::pair<VosselPath, VosselPath>> rebase_path_below_prefix(const VosselPath& prefix,
                                                                          const VosselPath& base,
                                                                          const VosselPath& path) {
  const auto rest = vossel_path_strip_dir_prefix(path, prefix);
  if (!rest) return std::nullopt;
  return std::pair{path, join_onto(base, *rest)};
}

std::optional<std::pair<VosselPath, VosselPath>> find_first_rebased_path(std::span<const VosselPath> paths,
                                                                         const VosselPath& prefix,
                                                                         const VosselPath& base) {
  for (const VosselPath& path : paths) {
    // The order of `paths` decides: the first one at or below the prefix wins.
    if (auto rebased = rebase_path_below_prefix(prefix, base, path)) return rebased;
  }
  return std::nullopt;
}

std::optional<std::pair<VosselPath, VosselPath>> relativize_and_rebase(const VosselPath& prefix,
                                                                       const VosselPath& base,
                                                                       const VosselPath& path) {
  // Repository paths compare by key, whatever the disk does.
  const auto rest = strip_root_components(path_ref_as_str(path), path_entry_as_str(prefix), RootCaseRule::Fold);
  if (!rest) return std::nullopt;
  // The stripped rest still starts with the '/' after the prefix. For prefix "Src" and path
  // "src/Main" it is "/Main", trimmed to "Main", which is both the first result and what is joined
  // onto the base. The path's own letter case is kept.
  const std::string_view relative = rebase_trim_slashes(*rest);
  return std::pair{vossel_path_value_from_str(relative), join_onto(base, relative)};
}

VosselPath rebase_or_root(const VosselPath& path, const VosselPath& old_root, const VosselPath& new_root) {
  const auto rest = vossel_path_strip_dir_prefix(path, old_root);
  // Callers cannot tell this result from a path that really maps to the root.
  if (!rest) return empty_vossel_path_value();
  return join_onto(new_root, *rest);
}

}  // namespace vossel::path
