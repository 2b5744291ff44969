#pragma once
// Cloning a Vossel repository, fully or with a sparse view: a sparse clone
// starts with only ".tw" and ".vosselignore" and then narrows its filter to
// one exclusion per top-level entry that exists at that moment.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"

namespace tw2::vossel_service {

inline constexpr std::string_view kBootstrapViewFilter = "/*\n!/.tw\n!/.vosselignore\n";

struct SparseCloneSteps {
  // The back end's clone; `view` is the view filter file, none for a full clone.
  std::function<std::expected<void, vcs::VcsError>(const std::filesystem::path& destination, std::string_view source,
                                                   std::optional<std::string> view, std::string identity,
                                                   const vossel::LogScope& scope)>
      clone;
  // The recorded paths of the new working copy.
  std::function<std::expected<std::vector<std::string>, vcs::VcsError>(const std::filesystem::path& destination,
                                                                       const std::string& identity)>
      recorded_paths;
  // The back end's view filter change for the new working copy.
  std::function<std::expected<void, vcs::VcsError>(const std::filesystem::path& destination,
                                                   const std::vector<ViewFilterRule>& rules,
                                                   const vossel::LogScope& scope)>
      change_view;
};
SparseCloneSteps default_sparse_clone_steps();

// The rule list excluding each top-level entry of `paths` (one component;
// ".tw" and ".vosselignore" kept; lowercased, sorted, the first of equal
// names kept); a name holding "/" or "\" is InvalidName.
std::expected<std::vector<ViewFilterRule>, ViewFilterError> top_level_exclusions(const std::vector<std::string>& paths);

// A failed narrowing keeps the bootstrap filter and is only a warning.
std::expected<void, vcs::VcsError> clone_with_view(bool sparse, std::string_view source,
                                                   const std::filesystem::path& destination,
                                                   const vossel::LogScope& scope,
                                                   const SparseCloneSteps& steps = default_sparse_clone_steps());

}  // namespace tw2::vossel_service
