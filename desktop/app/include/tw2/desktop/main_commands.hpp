#pragma once
// The bodies of the main module's project commands `set_viewed_branch`
// and `finalize_if_resolved`: a Git project's through its repository's
// service, a Vossel project's through the Vossel bridge.
//
// Every body runs spawned on the task runtime and keeps no state of its own;
// a Git project's viewed branches live in the application state, a Vossel
// project's in its service's state.

#include "tw2/desktop/app_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::operations {
struct OperationEnv;
}
namespace tw2::vossel_bridge {
struct VosselBridge;
}

namespace tw2::desktop {

// What the project commands reach besides the application state: the open
// projects' repositories, the operations registry and the state-slice
// events (all three of `operations`), and the Vossel projects' side. Without
// `operations` every project of the two commands is "not open"; without
// `vossel` a Vossel project's answer is the not-available text.
struct MainCommandEnv {
  std::shared_ptr<const operations::OperationEnv> operations;
  std::shared_ptr<const vossel_bridge::VosselBridge> vossel;
};

void install_main_commands(dispatch::Dispatcher& dispatcher, AppState& state, MainCommandEnv env);

}  // namespace tw2::desktop
