/*
 * Handles a merge change that moves a link in the working copy from one pin to another.
 * link_folder_move_of turns a change record into a LinkFolderMove, gives nothing when the change
 * brings no link, or refuses the kinds it does not support. verify_link_folder_move takes such a
 * move, works out the changes between the two pins and has them verified against the working copy.
 */
#include "vossel/merge_start/link_folder_move.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/link/link_sync.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/write/stored_fragment.hpp"

namespace vossel::merge_start {

// Expects a move from link_folder_move_of. For a newly added link the old pin and old source still
// have their default values.
asio::awaitable<MergeResult<void>> verify_link_folder_move(const repository::Repository& repository,
                                                           const state::SharedState& current,
                                                           const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                           const LinkFolderMove& move) {
  const auto linked = state::local_store_access(repository.record->stores.immutable, move.linked);
  // Both pins are opened through the one access to the linked repository, so they must belong to
  // the same repository.
  link::LinkStatePair pair;
  pair.known_node = move.new_source;
  pair.linked = linked;
  pair.old_state = move.old_pin;
  pair.new_state = move.new_pin;
  pair.old_source = move.old_source;
  auto resolved = co_await link::resolve_link_node_state(pair);
  if (!resolved) co_return std::unexpected(MergeError(std::move(resolved).error()));
  auto changes = co_await link::compute_link_target_changes(*resolved, state::PathValue::from_display(move.path));
  if (!changes) co_return std::unexpected(MergeError(std::move(changes).error()));

  link::LinkWorkingCopy working_copy;
  working_copy.realization.operation = operation;
  auto probe = std::make_shared<state_data::FileProbe>();
  write::StoredContentSource content;
  // The files belong to the linked repository, so their stored content is looked up under its
  // partition, while the files themselves are compared in the parent's working tree.
  content.store = repository.record->stores.immutable;
  content.partition = move.linked;
  probe->compare = state_data::stored_content_comparer(content, repository.working_tree);
  working_copy.verification.probe = std::move(probe);
  working_copy.verification.key_form = working_copy::ModifiedTimeKeyForm{repository.ids.repository};
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repository.access});
  // Verification starts at the root of the parent's current state with an empty path, matching the
  // changes, which were computed below the link's path in the parent.
  working_copy.verification.current =
      state::NodeMapping{side, current, state::PathValue::from_display(""), state::ROOT_NODE};
  working_copy.verification.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  std::shared_ptr<const state::ChangeList> listed = std::move(*changes);
  auto verified = co_await link::verify_link_changes(working_copy, std::move(listed));
  if (!verified) co_return std::unexpected(MergeError(std::move(verified).error()));
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<std::optional<LinkFolderMove>>> link_folder_move_of(const state::NodeChange& change) {
  using Found = std::optional<LinkFolderMove>;
  // Deletes and changes whose new side is not a link give an empty result, which is not an error.
  if (change.action == state::change_action::Delete || (change.to.flags & state::node_flags::Link) == 0) co_return Found{};
  const std::string path(path::path_ref_as_str(change.to.mapping.path));
  auto refuse = [&](std::string why) {
    return std::unexpected(MergeError::make(error_set::NotSupported{"merging the change of the link at " + path +
                                                                    " into the working copy: " + std::move(why)}));
  };
  auto incoming = co_await state::read_change_state_node(change.to);
  if (!incoming) co_return std::unexpected(MergeError(std::move(incoming).error()).context("loading incoming link node"));
  LinkFolderMove move;
  move.path = path;
  move.linked = link::link_node_repository(*incoming);
  move.new_pin = link::link_node_pin(*incoming);
  move.new_source = incoming->child;
  const bool had_side = state::side_has_node(change.from.mapping);
  // Returns before the old side is read, because an added link has no old node to load.
  if (change.action == state::change_action::Add || !had_side) co_return Found{std::move(move)};
  // For a link kept at "libs/core" the move carries both pins. If the old side is at "libs/old"
  // instead, the change is refused.
  if (change.action != state::change_action::Keep ||
      path::path_ref_as_str(change.from.mapping.path) != path::path_ref_as_str(change.to.mapping.path))
    co_return refuse("the link moves to another place");
  if ((change.from.flags & state::node_flags::Link) == 0) co_return refuse("a link replaces a file or a folder");
  auto before = co_await state::read_change_state_node(change.from);
  if (!before) co_return std::unexpected(MergeError(std::move(before).error()).context("loading the link node it replaces"));
  // The two pins can be compared only within one repository, since the move has room for a single
  // linked id.
  if (link::link_node_repository(*before) != move.linked) co_return refuse("the link names another repository");
  move.old_pin = link::link_node_pin(*before);
  move.old_source = before->child;
  co_return Found{std::move(move)};
}

}  // namespace vossel::merge_start
