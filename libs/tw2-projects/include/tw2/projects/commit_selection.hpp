#pragma once
// What the user selected for a commit, a revert or a flow: a list of paths,
// or everything except an excluded list, optionally narrowed to the changes
// a filter text of the changes list admits. Paths are relative with '/'.

#include <optional>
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
  // The changes list's filter text: the changes it hides are not selected.
  std::optional<std::string> filter = std::nullopt;
  bool operator==(const SelectionAll&) const = default;
};
using CommitSelection = std::variant<SelectionPaths, SelectionAll>;

}  // namespace tw2::projects
