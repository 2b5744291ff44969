#pragma once
// The tree-based steps that turn the front end's selection (chosen paths, or
// everything changed but some excluded paths, optionally narrowed by a filter
// text) into the paths a command acts on. Pure over the changes tree.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {

struct PathSelection {
  enum class Mode : std::uint8_t { Paths, All } mode = Mode::Paths;
  std::vector<std::string> paths;     // chosen (Paths) or excluded (All)
  std::optional<std::string> filter;  // All only
  bool operator==(const PathSelection&) const = default;
};

struct PathDisplayMetadata {
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> object_class;
  std::optional<std::string> display_name;
  bool is_submodule = false;
  bool operator==(const PathDisplayMetadata&) const = default;
};

// A filtered "all" becomes the "paths" of the files and submodules that pass
// the filter and no excluded path covers; anything else is returned as it is.
PathSelection resolve_filtered_selection(const PathSelection& selection, const ArenaTree& tree);

// Keeps ".gitmodules" and the submodules being added or removed together.
std::vector<std::string> complete_gitmodules_selection(const ArenaTree& tree, std::vector<std::string> paths);

// With `apply`, drops from `expanded` (the selection's expansion) each
// submodule pointer change that is not behind and that no explicitly chosen
// path covers.
std::vector<std::string> drop_unselected_submodule_pointers(const PathSelection& selection, const ArenaTree& tree,
                                                            std::vector<std::string> expanded, bool apply);

// `path` below `prefix` ("{} is not inside {}" otherwise); `path` itself without a prefix.
std::expected<std::string, std::string> repo_relative_path(const std::optional<std::string>& prefix,
                                                           std::string_view path);
std::optional<std::string> repo_relative_path_or_none(const std::optional<std::string>& prefix, std::string_view path);

std::map<std::string, PathDisplayMetadata> path_display_metadata(const ArenaTree& tree,
                                                                 const std::vector<std::string>& paths);

}  // namespace tw2::git_service
