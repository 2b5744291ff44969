// A deleted link's folder is removed with everything below it: whatever the
// user changed or added there would be lost without a trace. What the
// deletion alone knows is decided here; the folder itself is compared by the
// same walk that guards a re-targeted link.

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

namespace vossel::realize::detail {

using error_set::RealizeError;

asio::awaitable<RealizeResult<void>> check_link_folder_unchanged(const ChangesRealization& run,
                                                                 const state::NodeChange& change) {
  if (run.force) co_return RealizeResult<void>{};
  const state::PathValue& link_path = change.from.mapping.path;
  auto there = error_set::add_context<RealizeError>(co_await working_copy::provider_path_metadata(run.operation, link_path),
                                                    "Failed during internal filesystem operation");
  if (!there) co_return std::unexpected(std::move(there).error());
  if (there->kind == working_copy::PathKind::Absent) co_return RealizeResult<void>{};
  // Something else at the link's path, or no store to read the linked state
  // from: nothing shows the folder holds only what the link put there.
  if (there->kind != working_copy::PathKind::Directory || run.links == nullptr || run.links->repository == nullptr) {
    co_return std::unexpected(RealizeError::make(error_set::LocalModifications{}));
  }

  auto link = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                   "Failed deserializing state node block");
  if (!link) co_return std::unexpected(std::move(link).error());
  co_return co_await check_link_folder_unmodified(*run.links->repository, run.operation, *link, link_path);
}

}  // namespace vossel::realize::detail
