#pragma once
// The Vossel steps of the two main-module commands that work on an open
// project: finishing a merge whose conflicts were resolved, and showing
// another branch than the checked-out one.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "bridge_projects.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"

namespace tw2::vossel_bridge {

std::expected<bool, vcs::VcsError> finalize_if_resolved(const BridgeProjects& projects, const std::string& project_id,
                                                        const VosselBridge::RegisterOperation& register_operation);

std::expected<void, vcs::VcsError> set_viewed_branch(const BridgeProjects& projects, const std::string& project_id,
                                                     const std::optional<std::string>& branch,
                                                     const std::function<void(std::uint8_t slice)>& publish);

}  // namespace tw2::vossel_bridge
