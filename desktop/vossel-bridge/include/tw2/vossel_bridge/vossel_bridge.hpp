#pragma once
// The desktop's connection to the Vossel back end and the per-project Vossel
// service: the project commands' back end (project services, repositories
// made in folders, identities, clone preflight, folder listings, server
// notifications), the operation bodies' side (commit, push, sync, branches,
// merges, restore, undo, revert, checkout, refreshes), the version-control
// commands' side (reads, file history, revision information, branch list and
// deletion, merge preview and the steps of a merge in progress) and the
// timeline seam. What the back end or the service does not offer yet keeps
// answering `commands::kNoVosselBackendText`.
//
// One bridge per program: its pieces share the open projects' services,
// found by project id. Thread-safe; every call blocks its calling task.

#include <memory>

#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/commands/vcs/vossel_side.hpp"
#include "tw2/commands/vossel_backend.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::vossel_bridge {

struct VosselBridge {
  std::shared_ptr<commands::VosselBackend> backend;          // for `CommandContext::vossel`
  std::shared_ptr<commands::vcs::VosselCommandSide> side;    // for `make_vcs_command_env`
  std::shared_ptr<operations::VosselOperations> operations;  // the side's `operations()`
  std::shared_ptr<commands::timeline::VosselCommandSeam> timeline;  // for `TimelineEnv::vossel`
};

// Installs the process-wide clone entry of the back end on first use.
VosselBridge make_vossel_bridge();

}  // namespace tw2::vossel_bridge
