#pragma once
// Searching and sorting file nodes by what their metadata calls them: the
// display name and object class of the node, or of a fresher override record
// whose present values win. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {

struct NodeDisplayOverride {
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
};

// An empty search matches; else the lower-cased name, display name or object
// class holds `search` (which the caller lower-cases).
bool node_matches_search(const TreeNode& node, const NodeDisplayOverride* override_record, std::string_view search);

// The lower-case name order label: the name, or the display name with the
// name's suffix and the short object class ("hero.kasset (staticmesh)").
std::string node_sort_label(const TreeNode& node, const NodeDisplayOverride* override_record);

}  // namespace tw2::git_service
