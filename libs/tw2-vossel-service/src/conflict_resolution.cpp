/*
 * Settles conflicted paths to one side and brings the shown changes back in line with the working
 * copy. A resolve first reads the working copy status, then picks a merge, cherry-pick or revert
 * operation from that status and the service's active operation. The engine call runs under the
 * service's operation guard; reloading and publishing the changes slice come after the guard is
 * released. Errors travel back as values, and a cancelled resolve still goes through the reload.
 */
#include "tw2/vossel_service/conflict_resolution.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

using Done = std::expected<void, vcs::VcsError>;

ResolveOperation side_of(bool theirs, ResolveOperation mine, ResolveOperation their) { return theirs ? their : mine; }

}  // namespace

std::string_view resolve_operation_name(ResolveOperation operation) {
  switch (operation) {
    case ResolveOperation::MergeMine: return "merge-resolve-mine";
    case ResolveOperation::MergeTheirs: return "merge-resolve-theirs";
    case ResolveOperation::CherryPickMine: return "cherry-pick-resolve-mine";
    case ResolveOperation::CherryPickTheirs: return "cherry-pick-resolve-theirs";
    case ResolveOperation::RevertMine: return "revert-resolve-mine";
    case ResolveOperation::RevertTheirs: return "revert-resolve-theirs";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can report a newly added operation here.
  return "merge-resolve-mine";
}

asio::awaitable<std::expected<bool, vcs::VcsError>> merge_in_progress(ConflictProvider& provider) {
  auto status = co_await provider.working_copy_status();
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->merge_in_progress;
}

asio::awaitable<Done> resolve_conflicts_with_side(VosselService& service, ConflictProvider& provider,
                                                  VosselLoadProviders& loads, std::vector<std::string> paths,
                                                  bool theirs) {
  auto status = co_await provider.working_copy_status();
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The engine's sides are the other way round while the merged revision is
  // the one the working copy stands on.
  const bool exchanged = status_flag_and_revision_match(*status);
  // Only the merge form takes the exchange into account. With theirs true and exchanged true the
  // test is false and MergeMine is sent; with exchanged false it is MergeTheirs.
  const ResolveOperation merge_form =
      side_of(theirs != exchanged, ResolveOperation::MergeMine, ResolveOperation::MergeTheirs);
  const ResolveOperation cherry_pick = side_of(theirs, ResolveOperation::CherryPickMine, ResolveOperation::CherryPickTheirs);
  const ResolveOperation revert = side_of(theirs, ResolveOperation::RevertMine, ResolveOperation::RevertTheirs);

  Done resolved;
  {
    auto guard = service.operation_guard();
    const auto active = service.read_service_active_op();
    // An active revert is checked first, so it wins even when the status also reports a merge. The
    // other branches start from the likelier form and try a second one only on an invalid merge
    // type error; another error is kept as it is.
    if (active && active->kind == ActiveOp::Kind::Revert) {
      resolved = co_await provider.resolve(revert, paths);
    } else if (status->merge_in_progress) {
      resolved = co_await provider.resolve(merge_form, paths);
      if (!resolved && is_invalid_merge_type_error(resolved.error()))
        resolved = co_await provider.resolve(cherry_pick, paths);
    } else {
      resolved = co_await provider.resolve(cherry_pick, paths);
      if (!resolved && is_invalid_merge_type_error(resolved.error()))
        resolved = co_await provider.resolve(revert, paths);
    }
  }
  // A cancelled resolve is still finished by the engine, which takes no
  // cancel there: the shown changes follow what it left.
  if (!resolved && !resolved.error().is<vcs::vcs_errors::Cancelled>()) co_return resolved;
  auto reloaded = co_await load_changes(service, loads, true);
  // Only a cancelled resolve gets here with an error. The caller still receives the cancellation,
  // even if the reload failed too, and changes are published only when the reload succeeded.
  if (!resolved) {
    if (reloaded) {
      const std::uint8_t changes[] = {static_cast<std::uint8_t>(SliceKind::Changes)};
      service.state().publish_changes(changes);
    }
    co_return resolved;
  }
  if (!reloaded) co_return reloaded;
  const std::uint8_t slices[] = {static_cast<std::uint8_t>(SliceKind::Changes)};
  service.state().publish_changes(slices);
  co_return Done{};
}

}  // namespace tw2::vossel_service
