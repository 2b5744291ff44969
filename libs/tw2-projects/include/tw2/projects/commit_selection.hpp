#pragma once
// What the user selected for a commit, a revert or a flow: a list of paths,
// or everything except an excluded list. Paths are relative with '/'.

#include <string>
#include <variant>
#include <vector>

namespace tw2::projects {

struct SelectionPaths {
  std::vector<std::string> paths;
  bool operator==(const SelectionPaths&) const = default;
};
struct SelectionAll {
  std::vector<std::string> excluded;
  bool operator==(const SelectionAll&) const = default;
};
using CommitSelection = std::variant<SelectionPaths, SelectionAll>;

}  // namespace tw2::projects
