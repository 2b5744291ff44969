/*
 * Merges a branch inside a single linked repository and then moves the parent's pin for that link
 * to the result. merge_inside_link drives it: it builds a view of the linked repository over the
 * parent's stores and merges there, starting from the pinned state. Unless the run is dry, it then
 * writes the new pin and a link merge entry into the parent's staged state, stores and anchors
 * that state, and commits if no conflict is left and no_commit is off. The view, the mergeable
 * check, the pin staging and the entry encoding are separate functions, which the merge across
 * several links uses too.
 */
#include "vossel/merge_start/link_merge.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/handles.hpp"

namespace vossel::merge_start {

namespace {

// With no current execution context the run counts as a real one, so the parent's state gets
// written.
bool link_merge_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}


}  // namespace

// The link is encoded as a list of one, the form that decode_link_list turns back into an entry
// when the merge resumes. The copy stops at the shorter of the encoding and the field, so it
// cannot write past link_entry.
merge::LinkMergeStateEntry link_merge_state_entry_of(const link::LinkListEntry& entry) {
  merge::LinkMergeStateEntry out;
  out.link_node = entry.local_node;
  const link::LinkListEntry one[] = {entry};
  const auto bytes = state::encode_link_list(one);
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.link_entry.size()), out.link_entry.begin());
  return out;
}

// Reads the link's node from holder, then resolves the path that the link exposes from it. Both go
// back to the caller: the node is what stage_link_pin later rewrites, and the path becomes part of
// the VerificationPlace.
asio::awaitable<MergeResult<MergeableLink>> check_link_mergeable(const repository::Repository& parent,
                                                                 state::State& holder, const LinkToMerge& link) {
  auto node = co_await state::read_state_node(holder, *parent.access, link.entry.local_node);
  if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("Failed to find link"));
  const state::LinkOpener open_link = state::local_store_link_opener(parent.record->stores.immutable);
  auto exposed = co_await link::resolve_link_source_path(open_link, *node);
  if (!exposed)
    co_return std::unexpected(MergeError(std::move(exposed).error()).context("resolving the path the link exposes"));
  co_return MergeableLink{*node, std::move(*exposed)};
}

// Starts as a copy of the parent and replaces what must belong to the link. The stores, the
// instance id and the write permission stay the parent's, so states merged through the view land
// in the parent's stores.
repository::SharedRepository linked_repository_view(const repository::Repository& parent,
                                                    const state::RepositoryId& linked, const std::string& link_path) {
  auto view = std::make_shared<repository::Repository>(parent);
  // A parent tree at /work with the link path libs/a gives /work/libs/a. This must be set before
  // the record is built, which takes the view's working tree.
  view->working_tree = parent.working_tree / link_path;
  view->engine_folder.clear();  // no legacy anchor files of its own
  view->ids.repository = linked;
  view->name.reset();
  store_handles::RepositorySettings settings = parent.record->settings;
  settings.id = linked;
  view->record = store_handles::build_repository_record(view->working_tree, parent.record->stores, nullptr, settings);
  view->access = state::local_store_access(parent.record->stores.immutable, linked);
  // Needs the view's own record from the step above. The store is keyed by the linked id and the
  // parent's instance, which is how a later run finds this link's merge result through a fresh
  // view.
  view->staged_anchor = repository::make_instance_staged_anchor_store(
      view->record->stores.mutable_store, linked, parent.ids.instance, {}, parent.may_write());
  view->filter.reset();
  return view;
}

// A pin lives in two places, the link's node and its entry in the link list, and this function
// updates both, the node first. It changes staged in memory; storing and anchoring are up to the
// caller.
asio::awaitable<MergeResult<void>> stage_link_pin(const repository::Repository& parent, state::State& staged,
                                                         const state::Node& link_node, const std::string& path,
                                                         const Hash32& pin) {
  state::Node repinned = link_node;
  // The pin overwrites the front of address, and bytes beyond the pin's length keep the values
  // from link_node.
  std::copy(pin.begin(), pin.end(), repinned.address.begin());
  // The complement is computed as an int, so the cast brings the mask back to 16 bits before it
  // clears the staged and dirty bits.
  repinned.flags &= static_cast<std::uint16_t>(~(state::node_flags::StagedBits | state::node_flags::DirtyBits));
  stage::StagingTally tally;
  stage::TouchedSet touched;
  const stage::RestoreTarget target{staged, *parent.access, nullptr, {}, tally, &touched};
  auto restored = co_await stage::restore_path_to_selected_state(target, state::PathValue::from_display(path), repinned, 0);
  if (!restored) co_return std::unexpected(MergeError(std::move(restored).error()));
  // The link list names the pin too: the merge's resume and the link visits
  // read it there.
  const state::NodeId staged_node = *restored ? (*restored)->id : state::INVALID_NODE;
  // The restore left no node to look up, which counts as success, and the link list stays
  // untouched.
  if (staged_node == state::INVALID_NODE) co_return MergeResult<void>{};
  const state::RepositoryId linked = link::link_node_repository(link_node);
  auto entry = co_await state::find_state_link(staged, *parent.access, linked, staged_node);
  // No entry for the node: nothing names the pin; an unreadable list is a
  // failure (the node would carry a pin the list does not).
  if (!entry && entry.error().is<error_set::LinkNotFound>()) co_return MergeResult<void>{};
  if (!entry) co_return std::unexpected(MergeError(std::move(entry).error()));
  // The entry's own branch is passed back in, so the pin is the part that changes.
  auto updated = co_await state::update_state_link(staged, *parent.access, linked, staged_node, pin, entry->branch);
  if (!updated) co_return std::unexpected(MergeError(std::move(updated).error()));
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<MergeStartOutcome>> merge_inside_link(LinkMergeStart start, MergeRequest& request) {
  const repository::Repository& parent = *start.repository;
  const state::StoreAccess& access = *parent.access;
  const LinkToMerge& link = start.link;

  const repository::SharedRepository linked = linked_repository_view(parent, link.entry.link_id, link.path);
  auto pinned = co_await state::open_state_header(*linked->access, link.entry.signature);
  if (!pinned) co_return std::unexpected(MergeError(std::move(pinned).error()).context("deserializing link state"));
  auto node = co_await check_link_mergeable(parent, *start.staged, link);
  if (!node) co_return std::unexpected(std::move(node).error());

  // A copy, because the parent's request is still needed for the commit. The source revision is
  // dropped since link.source_head already says what to merge in the linked repository.
  MergeRequest inside = request;
  inside.source_revision.reset();
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  auto merging_link = merge_branch_into_state(*linked, inside, link.source_head, link.entry.signature,
                                              link.entry.branch, VerificationPlace{link.path, node->exposed});
  auto merged = co_await std::move(merging_link);
  if (!merged) co_return std::unexpected(std::move(merged).error().context("merging link " + link.path));
  const bool conflicts = merged->applied.conflicts_remain;

  MergeStartOutcome outcome;
  outcome.conflicts = conflicts;
  outcome.id = start.staged_id;
  // A dry run ends after the linked merge and before the parent's staged state is touched, so the
  // outcome carries the staged id it was started with.
  if (link_merge_is_dry_run()) co_return outcome;

  state::State& staged = *start.staged;
  auto pinned_in_parent =
      co_await stage_link_pin(parent, staged, node->node, link.path, merged->applied.staged_id);
  if (!pinned_in_parent) co_return std::unexpected(std::move(pinned_in_parent).error().context("staging link pin for " + link.path));
  // link.entry still holds the pin from before the merge. A resume compares it with the current
  // pin to tell whether the result has reached the parent.
  const merge::LinkMergeStateEntry entries[] = {link_merge_state_entry_of(link.entry)};
  auto recorded = co_await merge::serialize_link_merge_state(staged, access, entries);
  if (!recorded) co_return std::unexpected(std::move(recorded).error().context("serializing link merge state"));
  // The marks have to be set before store_state, or the stored state would lack them.
  if (conflicts) merge::mark_merge_conflicts(staged);
  staged.mark_dirty();
  auto stored = co_await state::store_state(staged, access);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
  // The anchor names the stored state's id, so it can move only once the store has succeeded. A
  // failure before this point leaves the parent's anchor where it was.
  auto anchored = co_await repository::store_staged_anchor(parent, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
  outcome.id = *stored;
  if (conflicts || request.no_commit) co_return outcome;

  auto committed = co_await auto_commit_merge(start.repository, request);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  outcome.id = *committed;
  outcome.committed = true;
  co_return outcome;
}

}  // namespace vossel::merge_start
