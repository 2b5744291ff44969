/*
 * Assembles the bridge: one project registry is created and handed to each part that works on open
 * projects, and the remaining entry points are lambdas that forward to free functions or to a
 * project found by id. The sign-in part is built without the registry.
 */
#include "tw2/vossel_bridge/vossel_bridge.hpp"

#include "backend.hpp"
#include "command_side.hpp"
#include "main_command_steps.hpp"
#include "operations.hpp"
#include "sign_in.hpp"
#include "stored_reads.hpp"
#include "timeline_seam.hpp"

namespace tw2::vossel_bridge {

VosselBridge make_vossel_bridge(VosselBridgeOptions options) {
  auto projects = std::make_shared<BridgeProjects>();
  VosselBridge bridge;
  // Kept as a local of its concrete type because the hook setter below calls
  // `set_commit_hook_factory` on it.
  auto backend = std::make_shared<BridgeBackend>(projects, std::move(options.data_dir));
  bridge.backend = backend;
  // Captures the shared pointer by value: `bridge` is a local that is returned, so a reference to
  // it would dangle.
  bridge.set_commit_hook_factory = [backend](CommitHookFactory factory) {
    backend->set_commit_hook_factory(std::move(factory));
  };
  bridge.operations = std::make_shared<BridgeOperations>(projects);
  // Needs `bridge.operations` already set; built earlier, it would receive a null pointer.
  bridge.side = std::make_shared<BridgeCommandSide>(projects, bridge.operations);
  bridge.timeline = std::make_shared<BridgeTimelineSeam>(projects);
  bridge.sign_in = std::make_shared<BridgeSignIn>();
  bridge.read_stored_file = [projects](const std::string& project_id, const std::string& revision,
                                       const std::string& path) {
    return read_stored_file(*projects, project_id, revision, path);
  };
  bridge.write_stored_file = [projects](const std::string& project_id, const std::string& revision,
                                        const std::string& path, const std::filesystem::path& destination) {
    return write_stored_file(*projects, project_id, revision, path, destination);
  };
  bridge.tree_slots = [projects](const std::string& project_id) { return project_tree_slots(*projects, project_id); };
  // True means only that the project was found and the batch handed over. For an unknown id it
  // returns false, drops the paths and never calls `publish`.
  bridge.refresh_after_file_events = [projects](const std::string& project_id, std::vector<std::filesystem::path> paths,
                                                bool rescan, std::function<void(std::uint8_t)> publish) {
    auto project = projects->find(project_id);
    if (!project) return false;
    // Narrows the service's `SliceKind` to the plain byte of the bridge's interface. The check
    // allows an empty `publish`, since calling an empty `std::function` throws.
    vossel_service::SlicePublisher to_caller = [publish = std::move(publish)](vossel_service::SliceKind kind) {
      if (publish) publish(static_cast<std::uint8_t>(kind));
    };
    project->refresh_after_file_events(vossel_service::WatcherBatch{std::move(paths), rescan}, std::move(to_caller));
    return true;
  };
  bridge.finalize_if_resolved = [projects](const std::string& project_id, const VosselBridge::RegisterOperation& reg) {
    return vossel_bridge::finalize_if_resolved(*projects, project_id, reg);
  };
  // An absent `branch` is passed on as it is, so the function called decides what it means.
  bridge.set_viewed_branch = [projects](const std::string& project_id, const std::optional<std::string>& branch,
                                        const std::function<void(std::uint8_t)>& publish) {
    return vossel_bridge::set_viewed_branch(*projects, project_id, branch, publish);
  };
  return bridge;
}

}  // namespace tw2::vossel_bridge
