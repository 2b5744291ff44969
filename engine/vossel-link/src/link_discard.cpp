/*
 * Takes back a link that was staged but not committed. The linked folder is first synced from the
 * pinned state to the empty one, then the link's registry entry leaves the staged state. What
 * follows depends on the current revision: if it has a node at that path, the placeholder
 * directory comes back and the node's staged marks are cleared; otherwise the folder and its
 * emptied parents are removed. With `no_remote_writes` set, the provider and sync steps are
 * skipped and just the staged state changes.
 */
#include "vossel/link/link_discard.hpp"

#include "vossel/path/parse_path.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

using error_set::RealizeError;
constexpr const char* kResetAddedLink = "Failed to reset staged-add link";

// Wraps the error twice, the specific step inside and the general reset message outside, so that a
// caller sees both. It must be given a failed result.
template <class T, class E>
std::unexpected<RealizeError> undo_failure(std::expected<T, E>&& failed, std::string_view context) {
  auto with = error_set::add_context<RealizeError>(std::move(failed), context);
  return std::unexpected(error_set::add_context<RealizeError>(std::move(with), kResetAddedLink).error());
}

}  // namespace

// The steps are not rolled back: a failure after the sync returns with the folder already emptied
// but the link still registered.
asio::awaitable<RealizeResult<void>> undo_added_link(const AddedLinkUndo& undo) {
  auto operation = undo.working_copy.realization.operation;
  const state::PathValue& given_folder = undo.folder ? *undo.folder : undo.path;
  // The joined path itself is not used later; the call is here so that a folder that cannot be
  // placed under the base fails before anything is changed.
  auto placed = path::join_repo_path_onto_base(given_folder, operation ? operation->base_path() : std::string{});
  if (!placed) co_return undo_failure(std::move(placed), "placing the link below the root");

  if (!undo.no_remote_writes) {
    auto linked = co_await undo.open_linked_access(link_node_repository(undo.record));
    if (!linked) co_return undo_failure(std::move(linked), "Failed syncing target link");
    // The empty state holds nothing but its root: looking the mount's path
    // up there would fail every link that shows a folder of its repository.
    LinkStatePair pair{state::ROOT_NODE, *linked, link_node_pin(undo.record), state::Hash32{}, undo.record.child};
    auto synced = co_await sync_link_working_copy(pair, given_folder, undo.working_copy, undo.skip_verification);
    if (!synced) co_return std::unexpected(error_set::add_context<RealizeError>(std::move(synced), kResetAddedLink).error());
  }

  // The staged state's own path for the node wins over the caller's, but a failed lookup or a root
  // result falls back to `undo.path`.
  state::PathValue path = undo.path;
  auto own = co_await state::get_state_node_path_value(*undo.staged, *undo.access, undo.node);
  if (own && !own->is_root()) path = *own;

  NodeId there = state::INVALID_NODE;
  // A failed lookup is not an error here: `there` stays INVALID_NODE and the path counts as absent
  // from the current revision.
  auto found = co_await state::find_node_by_path(*undo.current, *undo.access, path::path_ref_as_str(path), LinkOpener{});
  if (found) there = found->node;
  const bool revision_has_node = there != state::ROOT_NODE && there != state::INVALID_NODE;
  const state::PathValue folder = undo.folder ? *undo.folder : path;

  auto removed = co_await state::remove_state_link(*undo.staged, *undo.access, link_node_repository(undo.record), undo.node);
  if (!removed) co_return undo_failure(std::move(removed), "Failed to remove link registry entry");

  if (revision_has_node) {
    if (!undo.no_remote_writes) {
      auto made = co_await working_copy::provider_path_io_operation(operation, folder);
      if (!made) co_return undo_failure(std::move(made), "recreating the placeholder directory");
    }
    auto block = co_await state::get_state_node_block(*undo.staged, *undo.access, state::block_index_of(there));
    if (!block) co_return undo_failure(std::move(block), "Failed deserializing state node block");
    state::clear_node_status_bits(*undo.staged, *block, there, state::ClearMarks::All);
  } else if (!undo.no_remote_writes) {
    (void)co_await working_copy::provider_remove_path(operation, folder);
    // Each parent that the link's folder leaves empty goes too, up to the
    // first one that still holds something.
    std::string text(path::path_ref_as_str(folder));
    // For a folder "a/b/c" this tries "a/b" and then "a", and ends when no slash is left, so the
    // root is never tried.
    for (auto slash = text.rfind('/'); slash != std::string::npos; slash = text.rfind('/')) {
      text.resize(slash);
      auto gone = co_await working_copy::provider_remove_empty_directory(operation, path::VosselPath::from_display(text));
      if (!gone) break;
    }
  }
  co_return RealizeResult<void>{};
}

bool skip_link_verification(bool caller_skips, bool context_skips) { return caller_skips || context_skips; }

}  // namespace vossel::link
