/*
 * Puts the moves and dirty marks of an old staged state back onto the marked tree.
 * `remark_carried_moves` first parks every live moved node under a temporary name, then lands the
 * moves through `reapply_move` and returns those that did not land. `remark_carried_dirty_marks`
 * needs that list, and it reads the move marks the landing left on the nodes, so it has to run
 * after the moves. Both lean on the same liveness check, and the bits a moved node receives are
 * derived in one place for single nodes and for whole subtrees.
 */
#include "vossel/dirty/dirty_carry.hpp"

#include "message_text.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "dirty_common.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/dirty/dirty_marks.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::dirty {

using detail::has_all;
using detail::log_info;

namespace {

namespace nf = state::node_flags;

// File is tested before Link, and a word with neither bit, zero included, counts as a folder.
std::uint32_t kind_of(std::uint16_t flags) {
  return (flags & nf::File) ? DirtyCarryMove::File : (flags & nf::Link) ? DirtyCarryMove::Link : DirtyCarryMove::Folder;
}

// Where one carried move stands while the passes run.
struct MoveProgress {
  // Set once the node was found live with its kind and its name was read; the second pass tries to
  // land only such moves.
  bool live = false;
  // True exactly while the node bears its temporary name. `restore_temporary_names` goes by this
  // alone, so every rename or relocation has to keep it in step.
  bool under_temporary_name = false;
  std::string name;  // the node's name before the first pass
};

// The children of `folder`, in chain order.
asio::awaitable<StateResult<std::vector<state::WalkChild>>> child_records(state::State& state,
                                                                          const state::StoreAccess& access,
                                                                          NodeId folder) {
  // The children are collected in full before anything is marked, so `mark_subtree` never writes
  // marks while its walk over the same folder is open.
  std::vector<state::WalkChild> out;
  auto walk = co_await state::open_child_record_walk(state, access, folder);
  if (!walk) co_return std::unexpected(std::move(walk).error());
  for (;;) {
    auto next = co_await state::next_child_record(*walk);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    out.push_back(std::move(**next));
  }
  co_return out;
}

// `staged` picks which half of the mark request is filled; `staged_bits` is read only when it is
// set.
struct SubtreeMarks {
  bool staged = false;
  std::uint16_t staged_bits = 0;
  bool include_deleted = false;
};

// Depth first, each child before its own children. `folder` gets no request of its own, so the
// caller marks it. The first error ends the walk, and marks already set stay.
asio::awaitable<StateResult<void>> mark_subtree(state::State& state, const state::StoreAccess& access, NodeId folder,
                                                const SubtreeMarks& marks) {
  auto children = co_await child_records(state, access, folder);
  if (!children) co_return std::unexpected(std::move(children).error());
  for (const state::WalkChild& child : *children) {
    // Passing over a deleted child passes over everything below it too, so those nodes keep their
    // delete marks.
    if (moved_node_deleted(child.node.flags) && !marks.include_deleted) continue;
    state::MarkRequest request;
    request.node = child.id;
    if (marks.staged) {
      // An added child stays an add whatever bits the caller stages: the revision has no earlier
      // place it could have moved from. A `DirtyAdd` child under a folder staged as moved thus
      // gets `StagedAdd`.
      const bool added = has_all(child.node.flags, nf::StagedAdd) || has_all(child.node.flags, nf::DirtyAdd);
      request.staged =
          state::MarkPart{added ? nf::StagedAdd : static_cast<std::uint16_t>(marks.staged_bits & nf::StagedBits), false};
    } else {
      request.dirty = state::MarkPart{moved_node_dirty_bits(child.node.flags), false};
      request.ext_value = 0;
    }
    if (auto marked = co_await state::mark_node_and_ancestors(state, access, request); !marked) co_return marked;
    if (child.node.is_directory())
      if (auto inner = co_await mark_subtree(state, access, child.id, marks); !inner) co_return inner;
  }
  co_return StateResult<void>{};
}

// Gives every node still under its temporary name its name back, so a
// failed carry never leaves such a name in the state. Best effort: the
// carry's own error is what the caller sees.
asio::awaitable<void> restore_temporary_names(DirtyRunContext& context, const std::vector<DirtyCarryMove>& moves,
                                              std::vector<MoveProgress>& progress) {
  // A rename that fails leaves its flag set and the loop goes on, so one bad node does not keep
  // the others from getting their names back.
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (!progress[i].under_temporary_name) continue;
    auto renamed = co_await state::rename_node(*context.marked, *context.access, moves[i].node, progress[i].name);
    if (renamed) progress[i].under_temporary_name = false;
  }
}

}  // namespace

// The order of the cases matters. An add wins over a move; a file that is modified and not staged
// keeps its modify beside the move; anything else is a plain move. A folder with `DirtyModify`
// therefore comes out as `DirtyMove` alone.
std::uint16_t moved_node_dirty_bits(std::uint16_t flags) {
  if (has_all(flags, nf::StagedAdd) || has_all(flags, nf::DirtyAdd)) return nf::DirtyAdd;
  if (has_all(flags, nf::File | nf::DirtyModify) && !(flags & nf::Staged)) return nf::DirtyModify | nf::DirtyMove;
  return nf::DirtyMove;
}

bool moved_node_deleted(std::uint16_t flags) {
  return has_all(flags, nf::StagedDelete) || has_all(flags, nf::DirtyDelete);
}

asio::awaitable<StateResult<bool>> node_is_live_with_kind(state::State& state, const state::StoreAccess& access,
                                                          NodeId node, std::uint32_t kind) {
  // The root passes before its kind is looked at, even when a file is asked for. A caller that
  // cannot work with the root must rule it out itself, as `remark_carried_moves` does.
  if (node == state::ROOT_NODE) co_return true;
  if (node == INVALID_NODE) co_return false;
  auto tree = co_await state::load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  // A slot never handed out reads as a zeroed record, which would pass for
  // a clean folder: only slots in use name nodes.
  const std::uint16_t kind_flags = kind == DirtyCarryMove::File   ? nf::File
                                   : kind == DirtyCarryMove::Link ? nf::Link
                                                                  : std::uint16_t{0};
  co_return co_await state::holds_live_node_of_kind(state, access, tree->block_count, node, kind_flags);
}

asio::awaitable<StateResult<void>> mark_moved_subtree(state::State& state, const state::StoreAccess& access,
                                                      NodeId folder, bool include_deleted) {
  co_return co_await mark_subtree(state, access, folder, SubtreeMarks{false, 0, include_deleted});
}

asio::awaitable<StateResult<void>> stage_moved_subtree(state::State& state, const state::StoreAccess& access,
                                                       NodeId folder, std::uint16_t staged_bits,
                                                       bool include_deleted) {
  co_return co_await mark_subtree(state, access, folder, SubtreeMarks{true, staged_bits, include_deleted});
}

namespace {

// The second pass for move `i`: true when it landed, false when it did not
// (its node then has its name back).
asio::awaitable<StateResult<bool>> reapply_move(DirtyRunContext& context, const DirtyCarryMove& move,
                                                MoveProgress& progress) {
  state::State& state = *context.marked;
  const state::StoreAccess& access = *context.access;
  const std::string_view target = path::path_ref_as_str(move.target);
  // Split at the last slash: "a/b/c.txt" gives the parent "a/b" and the name "c.txt"; "c.txt" has
  // no parent text and goes to the root; "a/" gives an empty name and does not land.
  const auto slash = target.rfind('/');
  const std::optional<std::string> parent_text =
      slash == std::string_view::npos ? std::nullopt : std::optional<std::string>(target.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);

  // Each check below runs only while this still holds, so every way of not landing ends in the
  // single rename back further down.
  bool lands = !name.empty();
  // During the passes the folder sits under its temporary name, so a target whose parent path
  // contains that name lies inside the folder itself. This is settled before
  // `ensure_dirty_add_parent` is handed the path.
  if (lands && move.kind == DirtyCarryMove::Folder && parent_text) {
    const std::string temporary = state::returning_temp_name(move.node);
    std::size_t start = 0;
    while (start <= parent_text->size()) {
      // With no further slash, `find` returns `npos` and the minimum cuts it to the text's length.
      // For "a/bc" the parts are 0 to 1 and 2 to 4, then `start` becomes 5 and the loop ends.
      const std::size_t end = std::min(parent_text->find('/', start), parent_text->size());
      if (std::string_view(*parent_text).substr(start, end - start) == temporary) lands = false;
      start = end + 1;
    }
  }
  NodeId receiving = INVALID_NODE;
  if (lands) {
    auto parent = co_await ensure_dirty_add_parent(context, parent_text, state::ROOT_NODE);
    if (!parent) co_return std::unexpected(std::move(parent).error());
    if (const NodeId* id = std::get_if<NodeId>(&*parent))
      receiving = *id;
    else
      lands = false;
  }
  if (lands) {
    auto live = co_await node_is_live_with_kind(state, access, receiving, DirtyCarryMove::Folder);
    if (!live) co_return std::unexpected(std::move(live).error().context("Failed to read the directory to mark a node moved into"));
    lands = *live;
  }
  // A folder placed under itself or under one of its descendants would close a loop in the parent
  // chain. The text check above cannot see this when the path leads there by ordinary names.
  if (lands && move.kind == DirtyCarryMove::Folder) {
    auto inside = co_await state::is_ancestor_or_self(state, access, receiving, move.node);
    if (!inside) co_return std::unexpected(std::move(inside).error().context("Failed to read the directory to mark a node moved into"));
    if (*inside || receiving == move.node) lands = false;
  }
  if (lands) {
    // A node the new base brought (or one whose delete was not carried) may
    // hold the target's name: landing beside it would give the folder two
    // children of one name.
    auto holder = co_await state::find_child_by_name_hash(state, access, receiving, state::hash_node_name(name));
    // The node may find itself as the holder, which does not block it. `NodeNotFound` means the
    // name is free; another error ends the carry rather than being taken for a free name.
    if (holder)
      lands = *holder == move.node;
    else if (!holder.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(std::move(holder).error().context("Failed to read the directory to mark a node moved into"));
  }
  // When this rename fails the flag is still set, so the caller's `restore_temporary_names` tries
  // the node once more.
  if (!lands) {
    auto renamed = co_await state::rename_node(state, access, move.node, progress.name);
    if (!renamed) co_return std::unexpected(std::move(renamed).error().context("Failed to rename a node back to its committed name"));
    progress.under_temporary_name = false;
    co_return false;
  }

  // Read before the relocation, because both the new dirty bits and `deleted` are derived from the
  // flags the node had until now.
  auto record = co_await state::read_state_node(state, access, move.node);
  if (!record) co_return std::unexpected(std::move(record).error().context("Failed deserializing state node block"));
  const bool deleted = moved_node_deleted(record->flags);
  state::NodeFlagUpdate update;
  update.dirty_mode = state::NodeFlagUpdate::ApplyDirty;
  update.dirty_bits = moved_node_dirty_bits(record->flags);
  update.dirty_force = true;
  auto source = co_await state::relocate_node(state, access, move.node, receiving, name, update);
  if (!source) co_return std::unexpected(std::move(source).error().context("Failed to move the node"));
  // Cleared at once: if a later step fails, the restore must not give the node its old name at its
  // new place.
  progress.under_temporary_name = false;
  if (auto marked = co_await state::mark_directory_changed_below(state, access, receiving, update); !marked)
    co_return std::unexpected(std::move(marked).error().context("Failed to mark node as dirty move"));
  // When the moved folder is itself deleted, its deleted children are marked as moved with it;
  // otherwise they are left as they are.
  if (move.kind == DirtyCarryMove::Folder)
    if (auto inner = co_await mark_moved_subtree(state, access, move.node, deleted); !inner)
      co_return std::unexpected(std::move(inner).error().context("Failed to mark children as dirty moved"));
  // `source` is the folder the node left, which has changed as well. If it is also the receiving
  // folder, it was marked above already.
  if (*source != state::ROOT_NODE && *source != receiving)
    if (auto marked = co_await state::mark_directory_changed_below(state, access, *source, update); !marked)
      co_return std::unexpected(std::move(marked).error().context("Failed to propagate dirty to source parent"));
  co_return true;
}

}  // namespace

// The returned pointers point into `moves`, so the caller must keep that vector alive and
// unchanged while using them.
asio::awaitable<StateResult<std::vector<const DirtyCarryMove*>>> remark_carried_moves(
    DirtyRunContext& context, const std::vector<DirtyCarryMove>& moves) {
  state::State& state = *context.marked;
  const state::StoreAccess& access = *context.access;
  // Runs parallel to `moves` by index. Parking all nodes first is what lets names be swapped: if
  // "a" goes to "b" and "b" to "a", landing either one directly would find its target name held by
  // the other and give up.
  std::vector<MoveProgress> progress(moves.size());

  // First pass: every moved node out of the way under its temporary name.
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const DirtyCarryMove& move = moves[i];
    // The root has no name to move by.
    StateResult<bool> live = false;
    if (move.node != state::ROOT_NODE) live = co_await node_is_live_with_kind(state, access, move.node, move.kind);
    // This is a failed read, not the answer false. Nodes parked in earlier rounds get their names
    // back before the error leaves.
    if (!live) {
      co_await restore_temporary_names(context, moves, progress);
      co_return std::unexpected(std::move(live).error().context("Failed to read a node to mark moved"));
    }
    // A node that is gone or of another kind is no error; the second pass reports it as not
    // reapplied.
    if (!*live) continue;
    auto name = co_await state::read_node_name(state, access, move.node);
    // Without a readable name the node could not be given it back later, so it must not be parked
    // at all.
    if (!name || !*name) {
      co_await restore_temporary_names(context, moves, progress);
      co_return std::unexpected((name ? state::internal_error("unreadable node name") : std::move(name).error())
                                    .context("Failed to read the committed name of a node"));
    }
    progress[i].live = true;
    progress[i].name = std::move(**name);
    auto renamed = co_await state::rename_node(state, access, move.node, state::returning_temp_name(move.node));
    if (!renamed) {
      co_await restore_temporary_names(context, moves, progress);
      co_return std::unexpected(std::move(renamed).error().context("Failed to rename a node to mark moved"));
    }
    progress[i].under_temporary_name = true;
  }

  // Second pass, last move first.
  std::vector<const DirtyCarryMove*> not_reapplied;
  // The test lowers `k` before the body runs: three moves are taken as 2, 1, 0, and an empty list
  // runs no round. `not_reapplied` therefore lists later moves first.
  for (std::size_t k = moves.size(); k-- > 0;) {
    const DirtyCarryMove& move = moves[k];
    bool landed = false;
    if (progress[k].live) {
      auto reapplied = co_await reapply_move(context, move, progress[k]);
      if (!reapplied) {
        co_await restore_temporary_names(context, moves, progress);
        co_return std::unexpected(std::move(reapplied).error());
      }
      landed = *reapplied;
    }
    if (landed) continue;
    log_info(fill_message("Move to {} not marked again", path::path_ref_as_str(move.target)));
    not_reapplied.push_back(&move);
  }

  // Moves that did not land do not fail the call; they are summed up in one message at error
  // level. With several, `back()` names the one that stands earliest in `moves`.
  if (not_reapplied.size() == 1) {
    VOSSEL_LOG(
        base::kLogError, kDirtyLogTarget,
        fill_message("The move to {}, marked dirty and not staged, is not kept past the commit; its path is marked "
                    "dirty as the working tree holds it",
                    path::path_ref_as_str(not_reapplied.front()->target)));
  } else if (not_reapplied.size() > 1) {
    VOSSEL_LOG(
        base::kLogError, kDirtyLogTarget,
        fill_message("{} moves marked dirty and not staged are not kept past the commit, the move to {} among them; "
                    "their paths are marked dirty as the working tree holds them",
                    not_reapplied.size(), path::path_ref_as_str(not_reapplied.back()->target)));
  }
  co_return not_reapplied;
}

asio::awaitable<StateResult<bool>> remark_carried_dirty_marks(DirtyRunContext& context,
                                                              const std::vector<DirtyCarryMark>& marks,
                                                              const std::vector<const DirtyCarryMove*>& not_reapplied) {
  state::State& state = *context.marked;
  const state::StoreAccess& access = *context.access;
  bool any = false;
  for (const DirtyCarryMark& mark : marks) {
    bool skip = false;
    // A node whose move did not land gets none of its old marks back here, since they described it
    // at the place it was moved to.
    for (const DirtyCarryMove* move : not_reapplied) skip = skip || move->node == mark.node;
    if (skip) continue;
    // The kind comes from the old flag word, so an id that now names a node of another kind is
    // passed over.
    auto live = co_await node_is_live_with_kind(state, access, mark.node, kind_of(mark.flags));
    if (!live) co_return std::unexpected(std::move(live).error().context("Failed to read a node to mark dirty again"));
    if (!*live) continue;
    auto record = co_await state::read_state_node(state, access, mark.node);
    if (!record) co_return std::unexpected(std::move(record).error().context("Failed to read a node to mark dirty again"));
    // Bit 0x100 is never taken from the old word. It is added only if the node carries `DirtyMove`
    // in this state now, so the mark agrees with what the move pass achieved.
    std::uint16_t bits = static_cast<std::uint16_t>(mark.flags & nf::DirtyBits & ~0x100);
    if (has_all(record->flags, nf::DirtyMove)) bits |= 0x100;
    // With no action bit left there is no change of the node itself to mark, and it does not count
    // towards the result.
    if ((bits & nf::ActionBits) == 0) continue;
    state::MarkRequest request;
    request.node = mark.node;
    request.dirty = state::MarkPart{bits, false};
    request.ext_value = 0;
    if (auto marked = co_await state::mark_node_and_ancestors(state, access, request); !marked)
      co_return std::unexpected(std::move(marked).error().context("Failed to mark a node dirty again"));
    any = true;
  }
  co_return any;
}

}  // namespace vossel::dirty
