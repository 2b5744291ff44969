/*
 * Carries out two steps on an open project found by its id: finalizing once everything is
 * resolved, and changing which branch is viewed. The first passes the back end a way to register
 * the operation and runs under the project's exclusive work. The second resolves the branch,
 * records the checkout position, reloads what depends on it in parallel and then publishes the
 * slices. A failed lookup, resolve or reload returns its error before anything is published.
 */
#include "main_command_steps.hpp"

#include <cstdio>
#include <future>
#include <utility>
#include <vector>

#include "tw2/commands/open_project.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_viewed_branch.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_bridge {
namespace {

using git_service::SliceKind;

vcs::VcsError main_step_project_not_open(const std::string& project_id) {
  return vcs::VcsError::internal(commands::not_open_text(project_id));
}

// The caller's registration, held by the back end for as long as it works.
class HeldFinalizeRegistration final : public vossel::ProjectOperationRegistration {
 public:
  explicit HeldFinalizeRegistration(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}

 private:
  // Only the lifetime matters: dropping this object gives up its share of whatever the caller
  // handed over. It is null when the caller supplied no registration.
  std::shared_ptr<void> handle_;
};

}  // namespace

std::expected<bool, vcs::VcsError> finalize_if_resolved(const BridgeProjects& projects, const std::string& project_id,
                                                        const VosselBridge::RegisterOperation& register_operation) {
  auto project = projects.find(project_id);
  if (!project) return std::unexpected(main_step_project_not_open(project_id));
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  const vossel::RegisterProjectOperation registration =
      [&]() -> std::expected<std::unique_ptr<vossel::ProjectOperationRegistration>, vcs::VcsError> {
    // Without a callback the back end still gets a registration object, an empty one, so a missing
    // callback does not count as a refusal.
    if (!register_operation) return std::make_unique<HeldFinalizeRegistration>(nullptr);
    auto held = register_operation();
    // A refusal arrives as text and is passed on as NothingToDo with that text.
    if (!held) return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{std::move(held.error())}));
    return std::make_unique<HeldFinalizeRegistration>(std::move(*held));
  };
  auto work = project->exclusive();
  return vossel::backend_finalize_if_resolved(*project, vossel_service::engine_backend_queries(), registration,
                                              vossel::LogScope{});
}

std::expected<void, vcs::VcsError> set_viewed_branch(const BridgeProjects& projects, const std::string& project_id,
                                                     const std::optional<std::string>& branch,
                                                     const std::function<void(std::uint8_t slice)>& publish) {
  auto project = projects.find(project_id);
  if (!project) return std::unexpected(main_step_project_not_open(project_id));
  auto& state = project->service().state();
  std::optional<vossel::ViewedBranch> viewed;
  if (branch) {
    std::vector<vossel::BranchInfo> stored;
    // A branch list that has not been loaded counts as empty, and resolving goes ahead with no
    // stored branches.
    for (auto& info : state.branches.read().value_or(std::vector<git::BranchInfo>{}))
      stored.push_back(vossel::BranchInfo{std::move(info)});
    // This is released at the end of the block. Kept any longer, it would block the reloads below
    // while this function waits for them.
    auto work = project->exclusive();
    auto resolved = vossel::resolve_viewed_branch_head(project->read_context(vossel::LogScope{}), stored, *branch);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    viewed = std::move(*resolved);
  }
  if (viewed)
    state.checkout_position.update_if_changed(vossel_service::CheckoutPosition{viewed->name, viewed->head});
  else
    state.checkout_position.clear();

  // The state (the changes load pairs the recorded disk moves), the tree of
  // the viewed revision and the history of the viewed branch, each loaded
  // once and side by side: each takes the project's work for itself, so the
  // calling task must hold none of it here.
  auto reload = [&project](auto load) {
    // The async policy starts each load on its own thread at once; a deferred one would run only
    // when its result is asked for. Capturing project by reference is sound because all three
    // results are collected before the function returns.
    return std::async(std::launch::async, [&project, load] {
      auto work = project->exclusive();
      return load(*project);
    });
  };
  auto changes = reload([](BridgeProjectService& p) { return p.load_changes(true); });
  auto tree = reload([](BridgeProjectService& p) { return p.load_tree(); });
  auto history = reload([](BridgeProjectService& p) { return p.reload_service_history(); });
  // All three loads are waited for before any result is checked. If several fail, the error
  // returned is the first in the order changes, tree, history.
  std::expected<void, vcs::VcsError> reloads[] = {changes.get(), tree.get(), history.get()};
  for (auto& reloaded : reloads)
    if (!reloaded) return reloaded;

  // A branch known only to the server also needs the branch list loaded again. A failure here is
  // only logged, since the viewed branch has already changed and its data is loaded.
  if (viewed && viewed->server_only) {
    auto work = project->exclusive();
    if (auto listed = vossel::load_branches(*project, vossel::LogScope{}); !listed)
      std::fprintf(stderr, "vossel: load_branches after resolving a server-only branch failed: %s\n",
                   listed.error().display().c_str());
  }
  // The callback is optional. When present it gets all five slices, even if the branch list was
  // not reloaded.
  if (publish)
    for (auto slice : {SliceKind::Changes, SliceKind::History, SliceKind::Tree, SliceKind::PullState, SliceKind::Branches})
      publish(static_cast<std::uint8_t>(slice));
  return {};
}

}  // namespace tw2::vossel_bridge
