// A Vossel project's working-copy status from its state's slices.
#include "tw2/vossel_service/working_copy_status.hpp"

#include "run_to_end.hpp"

namespace tw2::vossel_service {

// Copies the branch and the changes tree at once, but passes the active operation and the
// backend's answers as functions, which ask only when called. Those functions hold references, so
// the service and the provider must outlive the returned inputs.
git_service::VosselStatusInputs vossel_status_inputs(const VosselService& service, VosselProvider& provider) {
  using Inputs = git_service::VosselStatusInputs;
  Inputs inputs;
  const VosselState& state = service.state();
  state.current_branch.with_value([&](const VosselBranchInfo& branch) {
    inputs.branch_info = Inputs::BranchInfo{branch.name, branch.merge_in_progress, branch.has_local_head_elsewhere};
  });
  // The changes tree is the one whose nodes carry the working copy's file
  // states; the revision's listing marks every file unchanged.
  state.changes.with_value([&](const ChangesState& changes) { inputs.tree = changes.tree; });
  inputs.active_op = [&service]() -> std::optional<Inputs::ActiveOp> {
    auto active = service.read_service_active_op();
    if (!active) return std::nullopt;
    return Inputs::ActiveOp{static_cast<std::uint32_t>(active->kind), active->first, active->second};
  };
  // The provider answers through a coroutine while this callback must return a plain value, so
  // run_to_end carries it through. An error becomes an empty result, and its text goes no further.
  inputs.backend_status = [&provider]() -> std::optional<Inputs::RevisionStatus> {
    auto status = run_to_end(provider.provider_status(false, vossel::LogScope{}));
    if (!status) return std::nullopt;
    return Inputs::RevisionStatus{status->revision, status->revision_staged, status->revision_merged};
  };
  inputs.backend_revision_info = [&provider](const std::string& revision) -> std::optional<std::string> {
    // A failed request gives no parent; the caller cannot tell why it failed.
    auto info = run_to_end(provider.provider_revision_info(revision));
    if (!info) return std::nullopt;
    return info->parent;
  };
  return inputs;
}

git_service::ProjectWorkingCopyStatus vossel_working_copy_status(const VosselService& service,
                                                                 VosselProvider& provider) {
  // The inputs live until this call returns, which keeps the references inside them valid for as
  // long as they are used.
  return git_service::vossel_working_copy_status(vossel_status_inputs(service, provider));
}

}  // namespace tw2::vossel_service
