/*
 * Stages deletes by marking nodes, for one node, a whole subtree, or a node whose place is taken
 * by another kind. delete_one does the work for each node: it reads the record, counts and reports
 * it, then sets the marks. stage_delete_subtree calls it for a directory before its children and
 * recurses along their names. stage_replaced_node_removal first finds the old node, lets go of its
 * link entry if it is a link, and then deletes the subtree. Nodes stay in the tree; the marks
 * alone tell that they are deleted.
 */
#include "vossel/stage/stage_delete.hpp"

#include <optional>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/stage/link_removal.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"

namespace vossel::stage {

namespace flags = state::node_flags;

namespace {

// Bits 5 to 14. Bit 4 of the caller's staged bits is not passed on through this mask.
constexpr std::uint16_t kActionAndMergeBits = 0x7FE0;
constexpr std::uint16_t kAddBit = 0x40;

// All bits of the mask have to be set; sharing one of them with another action is not enough.
bool is_staged_merge(std::uint16_t bits) { return (bits & flags::StagedMerge) == flags::StagedMerge; }

// The node step; gives the record as read when it marked the node.
asio::awaitable<StageResult<std::optional<state::Node>>> delete_one(state::State& state, const state::StoreAccess& access,
                                                                   NodeId node, std::uint16_t staged_bits,
                                                                   const state::PathValue& path, StagingTally& tally,
                                                                   TouchedSet* touched) {
  auto read = error_set::add_context<error_set::StageError>(co_await state::read_state_node(state, access, node),
                                                            "Failed deserializing state node block");
  if (!read) co_return std::unexpected(std::move(read).error());
  // Copied before the marks are written, so kind and flags below, and the record handed back, are
  // those from before the delete.
  const state::Node record = *read;

  // An empty result means the delete was there already. Leaving here keeps the node from being
  // counted, reported and marked a second time.
  if (carries_staged_delete(record.flags, staged_bits)) co_return std::nullopt;

  VOSSEL_LOG(base::kLogInfo, kStageLogTarget, "Stage delete of node " + std::to_string(node));

  const StagedKind kind = staged_kind_of(record.flags);
  tally.count_change(kind, kDeleted);
  // Only files are reported as path events; directories and links show up in the tally alone.
  if (kind == StagedKind::File) emit_path_staged(std::nullopt, path::path_ref_as_str(path), kDeleted);
  tally.count_visit(kind);

  // The dirty part goes first: it rewrites the action bits, and the staged
  // part after it then keeps the node's own Add beside the Delete.
  const bool merge = is_staged_merge(staged_bits);
  // For a merge the dirty delete is left out, and the node gets the staged part only.
  if (!merge) {
    state::MarkRequest dirty{node, std::nullopt, state::MarkPart{flags::DirtyDelete, true}, 0u};
    auto marked = error_set::add_context<error_set::StageError>(
        co_await state::mark_node_and_ancestors(state, access, dirty), "Failed to mark node as staged");
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  // Three sources are joined: the node's own add bit, the caller's action and merge bits, and the
  // delete. With record flags 0x50 and staged bits 0x10, the first gives 0x40, the second gives 0,
  // and StagedDelete is added to that.
  const auto bits = static_cast<std::uint16_t>((record.flags & kAddBit) |
                                               (staged_bits & kActionAndMergeBits) | flags::StagedDelete);
  state::MarkRequest staged{node, state::MarkPart{bits, true}, std::nullopt, std::nullopt};
  auto marked = error_set::add_context<error_set::StageError>(
      co_await state::mark_node_and_ancestors(state, access, staged), "Failed to mark node as staged");
  if (!marked) co_return std::unexpected(std::move(marked).error());

  // Reached only after the marks were written, so a failed or skipped delete does not flag the
  // repository here.
  flag_touched_repository(touched, access);
  co_return record;
}

}  // namespace

// Marks this node alone and leaves children to the caller. The result is false when the node
// already carried the delete.
asio::awaitable<StageResult<bool>> stage_delete_node(state::State& state, const state::StoreAccess& access,
                                                     NodeId node, std::uint16_t staged_bits,
                                                     const state::PathValue& path, StagingTally& tally,
                                                     TouchedSet* touched) {
  auto marked = co_await delete_one(state, access, node, staged_bits, path, tally, touched);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  co_return marked->has_value();
}

// Goes through the tree parent first. The same staged bits, tally and touched set are handed to
// each level, while the path grows by one name.
asio::awaitable<StageResult<void>> stage_delete_subtree(state::State& state, const state::StoreAccess& access,
                                                        NodeId node, std::uint16_t staged_bits,
                                                        const state::PathValue& path, StagingTally& tally,
                                                        TouchedSet* touched) {
  auto marked = co_await delete_one(state, access, node, staged_bits, path, tally, touched);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  // A node that already carried the delete is not descended into.
  if (!marked->has_value() || !(*marked)->is_directory()) co_return StageResult<void>{};

  auto walk = error_set::add_context<error_set::StageError>(co_await state::open_named_child_walk(state, access, node),
                                                            "Failed to list directory node children");
  if (!walk) co_return std::unexpected(std::move(walk).error());
  for (;;) {
    auto child = error_set::add_context<error_set::StageError>(co_await state::next_child_with_name(*walk),
                                                               "Failed to list directory node children");
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->has_value()) break;
    // The walk yields names, not paths, so the full path is rebuilt here; file events and deeper
    // levels need it.
    const state::PathValue child_path = path::new_shared_path_pair(path::vossel_path_join_child(path, (*child)->name));
    auto deleted = co_await stage_delete_subtree(state, access, (*child)->id, staged_bits, child_path, tally, touched);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
  }
  co_return StageResult<void>{};
}

asio::awaitable<StageResult<void>> stage_replaced_node_removal(ReplacedNodeRef replaced, const state::PathValue& path,
                                                               state::State& state, const state::StoreAccess& access,
                                                               StagingTally& tally, TouchedSet* touched,
                                                               std::uint16_t staged_bits, bool expected_is_file) {
  using Tag = ReplacedNodeRef::Tag;
  // With no replaced node there is nothing to remove.
  if (replaced.tag == Tag::None) co_return StageResult<void>{};
  NodeId node = replaced.node;
  // For ByName, `replaced.node` is the parent directory, and the old node is looked up in it by
  // the last part of the path. For other tags it is the old node itself.
  if (replaced.tag == Tag::ByName) {
    const std::string_view text = path::path_ref_as_str(path);
    const auto slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    auto found = co_await state::find_child_by_name_hash(state, access, replaced.node, state::hash_node_name(name));
    if (!found) {
      // No child of that name means that nothing is being replaced, so this is success and not an
      // error.
      if (found.error().is<error_set::NodeNotFound>()) co_return StageResult<void>{};
      co_return std::unexpected(error_set::StageError(std::move(found).error()).context("Failed to resolve the child node"));
    }
    node = *found;
  }
  auto record = error_set::add_context<error_set::StageError>(co_await state::read_state_node(state, access, node),
                                                              "Failed to resolve the replaced node");
  if (!record) co_return std::unexpected(std::move(record).error());
  // Only file against non-file counts. A link where a directory is expected passes as the same
  // kind and stays untouched.
  if (record->is_file() == expected_is_file) co_return StageResult<void>{};
  VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
             "Node kind differs, stage delete of node " + std::to_string(node) + " and recreate new node");
  // Done before the delete marks, while the node still reads as a plain link record. The helper
  // reads the node again and takes the link's id from its address.
  if (record->is_link()) {
    auto removed = error_set::add_context<error_set::StageError>(
        co_await remove_link_for_kind_change(state, access, node), "Failed to remove link");
    if (!removed) co_return std::unexpected(std::move(removed).error());
  }
  co_return co_await stage_delete_subtree(state, access, node, staged_bits, path, tally, touched);
}

}  // namespace vossel::stage
