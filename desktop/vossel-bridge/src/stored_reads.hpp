#pragma once
// Reads of committed content for the previews: a file at a revision, or the
// stored content a content address names.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_projects.hpp"

namespace tw2::vossel_bridge {

// "<64 hex>[-<32 hex>]", the engine's content address.
bool is_content_address(std::string_view text);

// The bytes of `path` at `revision` in the open project; when no revision
// has that name and it has an address's shape, the stored content it names:
// a full address's whatever path holds it, a hash alone's the version of
// `path` in the current revision when that is the one it names (an older
// version then fails). The error's text starts with the revision read's.
std::expected<std::string, std::string> read_stored_file(const BridgeProjects& projects, const std::string& project_id,
                                                         const std::string& revision, const std::string& path);

// What the loaded state knows of `paths` (repository-relative, "/"): the
// content address of the version the working copy was taken from, and
// which of them the working copy changed. None while the project is not
// open or its tree or changes are not loaded yet (nothing is loaded here).
struct StoredFileFacts {
  std::map<std::string, std::string> versions;
  std::set<std::string> changed;
};
std::optional<StoredFileFacts> stored_file_facts(const BridgeProjects& projects, const std::string& project_id,
                                                 const std::vector<std::string>& paths);

}  // namespace tw2::vossel_bridge
