#pragma once
// Cloning a Vossel repository, in full or sparse: a sparse clone starts with
// only ".tw" and ".vosselignore" at the top level, then narrows its view
// filter to one exclusion per top-level entry present at that moment.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace tw2::vossel_service {

class CloneProvider {
 public:
  virtual ~CloneProvider() = default;
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> clone(std::string source, std::string destination,
                                                                    std::string identity,
                                                                    std::optional<std::filesystem::path> view_filter) = 0;
  virtual asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> dump(
      std::string repository, std::string identity) = 0;
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> change_view_filter(std::string repository,
                                                                                 std::string identity,
                                                                                 std::vector<ViewFilterRule> rules) = 0;
};

// "/*", "!/.tw", "!/.vosselignore", each ended by a line feed.
inline constexpr std::string_view kBootstrapViewFilter = "/*\n!/.tw\n!/.vosselignore\n";

// The exclusions of a sparse clone's top-level entries (single-component
// listed paths, less ".tw" and ".vosselignore", one per lowercased name in
// lowercased order).
std::expected<std::vector<ViewFilterRule>, vcs::VcsError> top_level_exclusions(
    const std::vector<vossel::DumpEntry>& listing);

// The clone; a failed narrowing only logs "vossel: the sparse clone could not
// be narrowed to its top-level entries and keeps its bootstrap view filter".
asio::awaitable<std::expected<void, vcs::VcsError>> clone_with_view(CloneProvider& provider, bool sparse,
                                                                    std::string source, std::string destination);

}  // namespace tw2::vossel_service
