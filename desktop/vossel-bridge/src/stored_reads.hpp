#pragma once
// Reads of committed content for the previews: a file at a revision, or the
// stored content a content address names.

#include <expected>
#include <string>
#include <string_view>

#include "bridge_projects.hpp"

namespace tw2::vossel_bridge {

// "<64 hex>[-<32 hex>]", the engine's content address.
bool is_content_address(std::string_view text);

// The bytes of `path` at `revision` in the open project; when no revision
// has that name and it has an address's shape, the stored content it names.
// The error's text is the revision read's.
std::expected<std::string, std::string> read_stored_file(const BridgeProjects& projects, const std::string& project_id,
                                                         const std::string& revision, const std::string& path);

}  // namespace tw2::vossel_bridge
