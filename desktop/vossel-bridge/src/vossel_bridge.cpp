#include "tw2/vossel_bridge/vossel_bridge.hpp"

#include "backend.hpp"
#include "command_side.hpp"
#include "operations.hpp"
#include "sign_in.hpp"
#include "timeline_seam.hpp"

namespace tw2::vossel_bridge {

VosselBridge make_vossel_bridge() {
  auto projects = std::make_shared<BridgeProjects>();
  VosselBridge bridge;
  auto backend = std::make_shared<BridgeBackend>(projects);
  bridge.backend = backend;
  bridge.set_commit_hook_factory = [backend](CommitHookFactory factory) {
    backend->set_commit_hook_factory(std::move(factory));
  };
  bridge.operations = std::make_shared<BridgeOperations>(projects);
  bridge.side = std::make_shared<BridgeCommandSide>(projects, bridge.operations);
  bridge.timeline = std::make_shared<BridgeTimelineSeam>(projects);
  bridge.sign_in = std::make_shared<BridgeSignIn>();
  return bridge;
}

}  // namespace tw2::vossel_bridge
