/*
 * Stages one path so that it matches a selected node record. The path is checked against the
 * filter, its parent is found (in the target's own state or a linked one), and the child of that
 * name is then rewritten in place if its kind agrees, or staged as deleted and added anew if not.
 * Marking, the touched flag and the tally follow the write in that order, so a failed write is not
 * counted as restored. Two helpers repin a link while carrying its earlier marks over and read raw
 * state data.
 */
#include "vossel/stage/restore_path.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/stage/node_edit.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::stage {

namespace flags = state::node_flags;

namespace {

using error_set::StageError;

// Bits 4 to 14. The low four bits and bit 15 of a record's flags are never carried over as staged
// bits.
constexpr std::uint16_t kStagedBits = 0x7FF0;
constexpr std::uint16_t kStagedMoveBits = flags::StagedMove;  // 0x110
constexpr std::uint16_t kStagedAddBits = flags::StagedAdd;    // 0x50

template <class T>
std::expected<T, StageError> fail_with(StageError error, const char* context) {
  return error_set::add_context<StageError>(std::expected<T, StageError>(std::unexpected(std::move(error))), context);
}

// The call's switch that turns filtering off (force).
bool filter_switch_set() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

// Whether the filter decides on `path`; a decision is reported as a path
// event. The decision alone counts: the path stays untouched outside an
// engine call too, where the event goes nowhere.
bool filter_leaves_alone(const RestoreTarget& t, const state::PathValue& path, bool is_dir, std::uint16_t selector) {
  if (t.filter == nullptr || filter_switch_set()) return false;
  // The rest of the selector is masked off. With neither set asked for, the path goes through
  // without a rule being matched.
  const auto sets = static_cast<std::uint8_t>(selector & (filter::kFilterIgnoreSet | filter::kFilterViewSet));
  if (sets == 0) return false;
  // Rules are matched down to the parent first, because filter_admits_path decides on an entry
  // from its parent's position.
  const filter::FilterPosition parent = filter::filter_match_path(*t.filter, path::vossel_path_value_parent(path));
  const filter::FilterStep step = filter::filter_admits_path(*t.filter, parent, path, is_dir, sets, true);
  if (step.decision == filter::kFilterAdmitted) return false;
  filter::emit_path_event(path, step.decision);
  return true;
}

// Lower-case hex without leading zeros: 0x0110 gives "0110" and then "110". The size check keeps
// the last digit, so 0 gives "0".
std::string hex16(std::uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
  while (out.size() > 1 && out.front() == '0') out.erase(out.begin());
  return out;
}

// Where the parent lives: the target's own state or the linked state the
// lookup ended in, kept alive here.
struct ParentPlace {
  NodeId node = state::INVALID_NODE;
  state::State* state = nullptr;
  const state::StoreAccess* access = nullptr;
  // Owns what `state` and `access` point to when the parent lies in a linked state. The place must
  // therefore outlive each use of the two pointers.
  state::OpenedLink held;
};

// Walks to the parent and returns the state, access and node a child can be attached to. It fails
// unless the final node is a live directory.
asio::awaitable<StageResult<ParentPlace>> resolve_parent(const RestoreTarget& t, const state::PathValue& parent_path) {
  const std::string parent_text(path::path_ref_as_str(parent_path));
  // The lookup keeps the last linked state it opened only while it walks;
  // the write needs it afterwards.
  auto last_opened = std::make_shared<std::optional<state::OpenedLink>>();
  state::LinkOpener opener;
  if (t.open_link) {
    // The slot is shared with the closure, so the state opened last can still be read here once
    // the lookup has finished. A failed open leaves the slot as it was.
    opener = [open = t.open_link, last_opened](const state::RepositoryId& repository,
                                               const state::Hash32& address) -> asio::awaitable<StateResult<state::OpenedLink>> {
      auto opened = co_await open(repository, address);
      if (opened) *last_opened = *opened;
      co_return opened;
    };
  }
  auto lookup = co_await state::find_node_by_path(t.state, t.access, parent_text, opener);
  // A path that does not exist is reported as an invalid path and not as a missing node. Other
  // lookup errors go through the conversion below.
  if (!lookup && lookup.error().is<error_set::NodeNotFound>())
    co_return std::unexpected(StageError::internal("Invalid path " + parent_text));
  auto found = error_set::invalid_path_into_stage_error(std::move(lookup), parent_text);
  if (!found) co_return std::unexpected(std::move(found).error());

  ParentPlace place;
  place.node = found->node;
  // The repository id alone is not enough: a link may lead to another state of the same
  // repository. The target's own state is used only if no link was opened on the way.
  if (found->repository == t.access.repository_id && !last_opened->has_value()) {
    place.state = &t.state;
    place.access = &t.access;
  } else {
    // The slot holds just the last state opened, so its repository has to agree with the one the
    // lookup ended in; otherwise the write would go to the wrong state.
    if (!last_opened->has_value() || (*last_opened)->access->repository_id != found->repository)
      co_return fail_with<ParentPlace>(StageError::internal("the parent lies in a state that was not opened"),
                                       "Failed to resolve node path in state");
    // The pointers are taken after the move, from the handles that `held` now owns.
    place.held = std::move(**last_opened);
    place.state = place.held.state.get();
    place.access = place.held.access.get();
  }

  // Children hang only under directories; a file or link as parent would
  // corrupt the tree.
  auto parent = error_set::add_context<StageError>(co_await state::read_state_node(*place.state, *place.access, place.node),
                                                   "Failed to resolve node path in state");
  if (!parent) co_return std::unexpected(std::move(parent).error());
  // A parent that is a link stands for the linked state's content there: the
  // path is a top-level entry of the link's folder.
  if (parent->is_link() && !parent->is_discarded() && t.open_link) {
    // A link's address holds the linked state's hash in its first 32 bytes and the repository id
    // right behind it.
    state::Hash32 linked_state{};
    state::RepositoryId linked_repository{};
    std::copy_n(parent->address.begin(), linked_state.size(), linked_state.begin());
    std::copy_n(parent->address.begin() + linked_state.size(), linked_repository.size(), linked_repository.begin());
    auto opened = error_set::add_context<StageError>(co_await t.open_link(linked_repository, linked_state),
                                                     "Failed to resolve node path in state");
    if (!opened) co_return std::unexpected(std::move(opened).error());
    place.held = std::move(*opened);
    place.state = place.held.state.get();
    place.access = place.held.access.get();
    // In a link record `child` names a node of the linked state. It has to be read before `parent`
    // is replaced by that node's own record.
    place.node = parent->child;
    parent = error_set::add_context<StageError>(co_await state::read_state_node(*place.state, *place.access, place.node),
                                                "Failed to resolve node path in state");
    if (!parent) co_return std::unexpected(std::move(parent).error());
  }
  // Checked after the link was followed, so it also covers the linked node. A link still fails
  // here when the target has no opener.
  if (!parent->is_directory() || parent->is_discarded())
    co_return std::unexpected(StageError::internal("Invalid path " + parent_text));
  co_return place;
}

// The live child named by `name_hash`, or none.
asio::awaitable<StageResult<std::optional<NodeId>>> find_child(const ParentPlace& place, std::uint64_t name_hash) {
  // Not finding the child is a normal answer, given as an empty optional. Authentication and
  // authorization errors keep their type so that a caller can still tell them apart; other errors
  // are wrapped as internal ones.
  auto child = co_await state::find_child_by_name_hash(*place.state, *place.access, place.node, name_hash);
  if (child) co_return std::optional<NodeId>(*child);
  auto error = std::move(child).error();
  if (error.is<error_set::NodeNotFound>()) co_return std::optional<NodeId>();
  if (error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>())
    co_return fail_with<std::optional<NodeId>>(StageError(std::move(error)), "finding the subnode");
  co_return fail_with<std::optional<NodeId>>(StageError::internal(error_set::share_whole_error(std::move(error))),
                                             "Failed to find subnode");
}

asio::awaitable<StageResult<void>> mark_staged(const ParentPlace& place, NodeId node, std::uint16_t bits) {
  // Sets the staged part alone; the dirty part and the extra value are left out of the request.
  const state::MarkRequest request{node, state::MarkPart{bits, true}, std::nullopt, std::nullopt};
  co_return error_set::add_context<StageError>(co_await state::mark_node_and_ancestors(*place.state, *place.access, request),
                                               "Failed to mark node as staged");
}

// The same-kind case: the node keeps its id and takes the selected content.
asio::awaitable<StageResult<void>> rewrite_existing(const ParentPlace& place, NodeId id, const state::Node& existing,
                                                   const state::Node& selected) {
  auto block = error_set::add_context<StageError>(
      co_await state::get_state_node_block(*place.state, *place.access, state::block_index_of(id)),
      "Failed deserializing state node block");
  if (!block) co_return std::unexpected(std::move(block).error());
  // A link takes its new target first, and a second write follows only if size or mode differ.
  // Both paths pass the existing parent and name hash, so the node keeps its place in the tree.
  if (existing.is_link()) {
    auto repinned = error_set::add_context<StageError>(
        update_node_in_place(*place.state, *block, id, LinkTargetUpdate{std::nullopt, selected.child, selected.address}),
        "Failed to repin the link");
    if (!repinned) co_return std::unexpected(std::move(repinned).error());
    if (selected.size == existing.size && selected.mode == existing.mode) co_return StageResult<void>{};
    co_return error_set::add_context<StageError>(
        update_node_size_and_mode_in_place(*place.state, *block, id, existing.parent, existing.name_hash, selected.size,
                                           selected.mode),
        "Failed to repin the link");
  }
  co_return error_set::add_context<StageError>(
      update_node_record_in_place(*place.state, *block, id, existing.parent, existing.name_hash, selected.address,
                                  selected.size, selected.mode),
      "Failed deserializing state node block");
}

}  // namespace

// Returns nothing when the filter keeps the path out. Otherwise it returns the node's id, the
// repository it was written to, which may be a linked one, and whether the node was added.
asio::awaitable<StageResult<std::optional<RestoredNode>>> restore_path_to_selected_state(
    const RestoreTarget& t, const state::PathValue& path, const state::Node& selected, std::uint16_t filter_selector) {
  const std::string path_text(path::path_ref_as_str(path));
  VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
             "Staging single path from node: " + path_text + " : " + state::node_debug(selected));

  // Links count as directories for the filter, since only files pass false here.
  if (filter_leaves_alone(t, path, !selected.is_file(), filter_selector)) co_return std::optional<RestoredNode>();

  const state::PathValue parent_path = path::vossel_path_value_parent(path);
  const std::size_t slash = path_text.rfind('/');
  // The part after the last slash: "a/b/c.txt" gives "c.txt", and a path without a slash is its
  // own name. "a/b/" leaves an empty name, which is refused because no child can be stored under
  // it.
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path_text) : std::string_view(path_text).substr(slash + 1);
  if (name.empty())
    co_return std::unexpected(StageError::internal("Invalid path " + std::string(path::path_ref_as_str(parent_path))));

  auto place = co_await resolve_parent(t, parent_path);
  if (!place) co_return std::unexpected(std::move(place).error());

  const std::uint64_t name_hash = state::hash_node_name(name);
  auto child = co_await find_child(*place, name_hash);
  if (!child) co_return std::unexpected(std::move(child).error());

  // Kind and staged bits come from the selected record, not from the node now in the tree, so the
  // path ends up marked the way the selection was.
  const StagedKind kind = staged_kind_of(selected.flags);
  const auto staged_bits = static_cast<std::uint16_t>(selected.flags & kStagedBits);
  if (child->has_value()) {
    const NodeId id = **child;
    auto existing = error_set::add_context<StageError>(co_await state::read_state_node(*place->state, *place->access, id),
                                                       "Failed deserializing state node block");
    if (!existing) co_return std::unexpected(std::move(existing).error());
    VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
               "Found previous node " + std::to_string(id) + " flags 0x" + hex16(existing->flags));

    // Kinds are compared as file, directory or link. An equal kind allows a rewrite under the same
    // id, reported as modified with the added flag false.
    if (staged_kind_of(existing->flags) == kind) {
      auto rewritten = co_await rewrite_existing(*place, id, *existing, selected);
      if (!rewritten) co_return std::unexpected(std::move(rewritten).error());
      auto marked = co_await mark_staged(*place, id, staged_bits);
      if (!marked) co_return std::unexpected(std::move(marked).error());
      flag_touched_repository(t.touched, *place->access);
      t.tally.count_change(kind, kModified);
      co_return RestoredNode{id, place->access->repository_id, false};
    }

    VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
               "Directory/file/link different, stage delete of existing node and recreate new node");
    // This marks the old node and its children as deleted, and control then falls through to the
    // add below. The new record goes under the same parent with the same name hash, so the delete
    // has to come first.
    auto deleted = co_await stage_delete_subtree(*place->state, *place->access, id, staged_bits, path, t.tally,
                                                 t.touched);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
  }

  // A new node takes no place in the source tree's chains; a link keeps its
  // `child`, which names the linked state's root.
  state::Node record = selected;
  record.sibling = 0;
  record.parent = 0;
  if (!record.is_link()) record.child = 0;
  // Recomputed from the path's last part, so the record is found under the name it is stored with
  // here and not under the selected node's former one.
  record.name_hash = name_hash;
  auto added = error_set::add_context<StageError>(
      co_await state::attach_child_node(*place->state, *place->access, place->node, record, name),
      "Failed to add a node to revision tree");
  if (!added) co_return std::unexpected(std::move(added).error());

  // The whole move mask must be present. Flags of 0 give 0x50, a plain add, while 0x110 stays
  // 0x110; adding the add bits to it would give 0x150 and mark the move as an add too.
  const bool staged_move = (selected.flags & kStagedMoveBits) == kStagedMoveBits;
  const auto add_bits = static_cast<std::uint16_t>(staged_move ? staged_bits : (staged_bits | kStagedAddBits));
  auto marked = co_await mark_staged(*place, *added, add_bits);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  flag_touched_repository(t.touched, *place->access);
  t.tally.count_change(kind, kAdded);
  co_return RestoredNode{*added, place->access->repository_id, true};
}

// Points a link at a new target and then sets its marks again from `previous_flags`. The caller
// supplies those flags; they are not read back from the node after the update.
asio::awaitable<StageResult<void>> repin_link_node_keeping_marks(state::State& state, const state::StoreAccess& access,
                                                                 NodeId node, const state::LinkTargetUpdate& target,
                                                                 const state::LinkListChange& change,
                                                                 std::uint16_t previous_flags) {
  auto repinned = error_set::add_context<StageError>(
      co_await state::update_link_node_in_place(state, access, node, target, change), "Failed to repin the link");
  if (!repinned) co_return std::unexpected(std::move(repinned).error());

  state::MarkRequest request{node, std::nullopt, std::nullopt, std::nullopt};
  const auto staged_bits = static_cast<std::uint16_t>(previous_flags & kStagedBits);
  // Staged bits win over dirty ones. With flags that hold both, only the staged part is requested;
  // the dirty part and the zeroed extra value are used when bits 4 to 14 are all clear.
  if (staged_bits != 0) {
    request.staged = state::MarkPart{staged_bits, true};
  } else {
    request.dirty = state::MarkPart{static_cast<std::uint16_t>(previous_flags & flags::Dirty), true};
    request.ext_value = 0u;
  }
  co_return error_set::add_context<StageError>(co_await state::mark_node_and_ancestors(state, access, request),
                                               "Failed to mark node as staged");
}

asio::awaitable<StageResult<std::vector<std::uint8_t>>> read_state_data_bytes(const state::StoreAccess& access,
                                                                              const state::Hash32& address) {
  // kLargestStateRecord is passed as the upper limit for the read.
  co_return error_set::add_context<StageError>(
      co_await state::poll_read_immutable_data(access, address, state::kLargestStateRecord), "Failed to read state data");
}

}  // namespace vossel::stage
