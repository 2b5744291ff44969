#pragma once
// The working-copy status of one open Vossel project as the conflict views
// and the merge store read it: the service's slices and operation in
// progress, and the engine's revision status only while an operation is in
// progress. It has no failure. The caller holds the project's work lock.

#include "project_service.hpp"
#include "tw2/git_service/working_copy_status.hpp"

namespace tw2::vossel_bridge {

git_service::ProjectWorkingCopyStatus project_working_copy_status(BridgeProjectService& project);

}  // namespace tw2::vossel_bridge
