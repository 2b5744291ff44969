#include "tw2/vossel_service/conflict_resolution.hpp"

#include "tw2/vossel_service/changes_load.hpp"

namespace tw2::vossel_service {

namespace {

using vossel::ConflictAction;
using vossel::ConflictOperationKind;

ConflictAction side_action(bool theirs) { return theirs ? ConflictAction::ResolveTheirs : ConflictAction::ResolveMine; }

}  // namespace

asio::awaitable<std::expected<bool, vcs::VcsError>> merge_in_progress(VosselProvider& provider) {
  const vossel::LogScope scope;
  auto status = co_await provider.provider_status(false, scope);
  if (!status) co_return std::unexpected(status.error());
  co_return status->merge_in_progress;
}

asio::awaitable<std::expected<void, vcs::VcsError>> resolve_conflicts_with_side(VosselService& service,
                                                                                VosselProvider& provider,
                                                                                std::vector<std::string> paths,
                                                                                bool theirs, ConflictCall call) {
  const vossel::ConflictCallInputs inputs{service.root(), read_environment_identity(*service.environment()),
                                          std::move(paths)};
  const vossel::LogScope scope;
  auto status = co_await provider.provider_status(true, scope);
  if (!status) co_return std::unexpected(status.error());
  const bool exchanged = status_flag_and_revision_match(*status);
  const ConflictAction merge_action = side_action(exchanged ? !theirs : theirs);
  const ConflictAction action = side_action(theirs);

  std::expected<void, vcs::VcsError> resolved;
  {
    auto guard = service.guard_provider().guard();
    const auto active = service.read_service_active_op();
    if (active && active->kind == ActiveOp::Kind::Revert) {
      resolved = call(ConflictOperationKind::Revert, action, inputs, scope);
    } else if (status->merge_in_progress) {
      resolved = call(ConflictOperationKind::Merge, merge_action, inputs, scope);
      if (!resolved && is_invalid_merge_type_error(resolved.error()))
        resolved = call(ConflictOperationKind::CherryPick, action, inputs, scope);
    } else {
      resolved = call(ConflictOperationKind::CherryPick, action, inputs, scope);
      if (!resolved && is_invalid_merge_type_error(resolved.error()))
        resolved = call(ConflictOperationKind::Revert, action, inputs, scope);
    }
  }
  if (!resolved) co_return resolved;
  auto loaded = co_await load_changes(service, provider, true, scope);
  if (!loaded) co_return loaded;
  const std::uint8_t slices[] = {static_cast<std::uint8_t>(SliceKind::Changes)};
  service.state().publish_changes(slices);
  co_return std::expected<void, vcs::VcsError>{};
}

}  // namespace tw2::vossel_service
