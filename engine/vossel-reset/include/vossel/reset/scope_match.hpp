#pragma once
// Splitting paths between a repository and the nested scopes inside its
// working tree (layers, linked repositories), each scope known by its root:
// a path relative to the working-tree root, '/'-separated, without leading
// or trailing '/'. Comparisons are bytewise on whole components; no case
// folding. An empty root never matches.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::reset {

// The path is the root at `index` or lies below it; `rest` is the part below
// it (empty when the path equals the scope root).
struct ScopeInside {
  std::size_t index = 0;
  path::VosselPath rest;
};
// Scope roots strictly below the path, in list order.
struct ScopeContains {
  std::vector<std::size_t> indexes;
};
struct ScopeOutside {};
using ScopeMatch = std::variant<ScopeInside, ScopeContains, ScopeOutside>;

// The first root (in list order, not the deepest) that is the path or an
// ancestor of it wins. The empty path (the working-tree root) contains every
// root of a non-empty list.
ScopeMatch match_path_against_scopes(std::string_view path, const std::vector<std::string>& roots);

// Each of `paths` made relative to `working_tree`, in order, leaving out what
// cannot be made relative and what lies at or below a root. A path that
// contains roots (the working-tree root, say) is kept.
std::vector<path::VosselPath> filter_paths_outside_scopes(const std::vector<std::string>& paths,
                                                          std::string_view working_tree,
                                                          const std::vector<std::string>& roots);

// Each text as a repository-relative path. The first that fails ends the
// collection: "Invalid layer target path {text}", with the parse error as
// its source; later texts are not parsed.
std::expected<std::vector<path::VosselPath>, error_set::FileResetError> parse_layer_target_paths(
    const std::vector<std::string>& texts);

}  // namespace vossel::reset
