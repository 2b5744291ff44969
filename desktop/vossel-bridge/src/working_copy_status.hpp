#pragma once
// The working-copy status of one open Vossel project as the conflict views
// and the merge store read it: a fresh changes load, the engine's status and
// the service's operation in progress. The caller holds the project's work
// lock.

#include <expected>

#include "project_service.hpp"
#include "tw2/git_service/working_copy_status.hpp"

namespace tw2::vossel_bridge {

std::expected<git_service::ProjectWorkingCopyStatus, vcs::VcsError> project_working_copy_status(
    BridgeProjectService& project);

}  // namespace tw2::vossel_bridge
