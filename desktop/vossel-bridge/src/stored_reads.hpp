#pragma once
// What the previews read of an open project: a file at a revision, the
// stored content a content address names, and the state's file tree and
// change list.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_projects.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"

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

// Writes the content `path` (repository-relative) has at `revision` ("HEAD":
// the local head) of the open project into `destination`, streamed by the
// engine rather than held in memory; the engine's error text.
std::expected<void, std::string> write_stored_file(const BridgeProjects& projects, const std::string& project_id,
                                                   const std::string& revision, const std::string& path,
                                                   const std::filesystem::path& destination);

// The tree and changes slots of the open project's state; none while the
// project is not open.
std::optional<ProjectTreeSlots> project_tree_slots(const BridgeProjects& projects, const std::string& project_id);

}  // namespace tw2::vossel_bridge
