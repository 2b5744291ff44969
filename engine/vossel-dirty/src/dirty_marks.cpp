/*
 * Turns one decided path into dirty marks on the marked state tree. update_dirty_marks picks the
 * case from the revision's node, the marked node and what the working copy shows, then hands over
 * to a delete walk, a node attach, a single mark or a walk of the folder's entries. A path on a
 * link node restarts the same decision in the linked repository's run. Marks go to context.marked,
 * while context.revision is only read, to compare file content. Counts of changed and unmarkable
 * paths gather in the shared DirtyRun.
 */
#include "vossel/dirty/dirty_marks.hpp"

#include "message_text.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "dirty_common.hpp"
#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/dirty/dirty_folder.hpp"
#include "vossel/dirty/dirty_resolve.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::dirty {

using detail::has_all;

namespace {

namespace nf = state::node_flags;

// Takes the place of DirtyModify when the node already carries DirtyMove and its file is marked as
// changed on top of the move.
constexpr std::uint16_t kMovedModified = nf::Dirty | 0x20 | 0x100;  // 0x0128

// Callers hand the request to mark_node_and_ancestors, so the folders above a changed node are
// marked along with it.
state::MarkRequest dirty_mark(NodeId node, std::uint16_t bits) {
  state::MarkRequest request;
  request.node = node;
  request.dirty = state::MarkPart{bits, true};
  request.ext_value = 0;
  return request;
}

// The match ends on a component boundary: target "lib" covers "lib" and "lib/a" but not "libs/a".
// Without the slash test a sibling that merely shares the prefix would go unmarked.
bool below_layer_target(const DirtyRunContext& context, std::string_view path) {
  for (const std::string& target : context.layer_targets) {
    if (target.empty()) continue;
    if (path == target) return true;
    if (path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/') return true;
  }
  return false;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty pieces are not counted, so "a//b/" gives 2. ensure_dirty_add_parent skips them the same
// way, which lets add_dirty_node subtract one count from the other.
std::size_t count_components(std::string_view text) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start) ++n;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return n;
}

// `path` without its last `drop` components.
std::string_view drop_components(std::string_view path, std::size_t drop) {
  // Cuts from the right: "a/b/c" with a drop of 2 becomes "a". Dropping 3 or more gives an empty
  // view.
  while (drop-- > 0) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
  }
  return path;
}

// Attaches a new node named after the path's last component below the folder
// `parent_text` names and marks it a dirty add; false when the path runs
// through a file or link (counted as unmarkable).
asio::awaitable<StateResult<std::optional<NodeId>>> add_dirty_node(DirtyRunContext& context,
                                                                   const DirtyDecision& d, bool file) {
  // This may create several folders. They are marked but not counted; only the node for the path
  // itself raises run->added.
  auto parent = co_await ensure_dirty_add_parent(context, d.parent_text, d.start_folder);
  if (!parent) co_return std::unexpected(std::move(parent).error());
  const std::string_view display = path::path_ref_as_str(d.path);
  if (auto* refused = std::get_if<NotAFolder>(&*parent)) {
    // The refusal tells how many parent components lead to the offending node, and the message
    // needs that node's full path. For display "a/b/c" with parent "a/b" and a file at "a",
    // components is 1, so 2 - 1 + 1 = 2 components are dropped and "a" remains.
    const std::size_t parent_components = d.parent_text ? count_components(*d.parent_text) : 0;
    record_unmarkable_path(*context.run, display,
                           drop_components(display, parent_components - refused->components + 1));
    // An empty optional is success without a node, so one unmarkable path does not end the run.
    co_return std::optional<NodeId>{};
  }
  const std::string_view name = last_component(display);
  Node record;
  record.flags = file ? nf::File : nf::NoFlags;
  record.name_hash = state::hash_node_name(name);
  auto added = co_await state::attach_child_node(*context.marked, *context.access, std::get<NodeId>(*parent), record, name);
  if (!added)
    co_return std::unexpected(std::move(added).error().context(file ? "Failed to add dirty node" : "Failed to add dirty directory node"));
  if (auto marked = co_await state::mark_node_and_ancestors(*context.marked, *context.access, dirty_mark(*added, nf::DirtyAdd));
      !marked)
    co_return std::unexpected(std::move(marked).error().context(
        file ? "Failed to mark dirty add and propagate to parents" : "Failed to mark dirty add directory and propagate to parents"));
  context.run->added.fetch_add(1);
  co_return std::optional<NodeId>{*added};
}

}  // namespace

void record_unmarkable_path(DirtyRun& run, std::string_view path, std::string_view not_a_folder) {
  // fetch_add returns the earlier count, so only the first refusal sees 0 and supplies the
  // message. Later ones are merely counted for report_unmarkable_paths.
  if (run.unmarkable.fetch_add(1) == 0)
    run.set_first_message(fill_message("Cannot mark {} dirty: {} is not a directory", path, not_a_folder));
}

asio::awaitable<StateResult<void>> mark_node_modified(DirtyRunContext& context, NodeId node, std::uint16_t bits) {
  auto marked = co_await state::mark_node_and_ancestors(*context.marked, *context.access, dirty_mark(node, bits));
  if (!marked) co_return std::unexpected(std::move(marked).error().context("Failed to mark node as dirty"));
  context.run->modified.fetch_add(1);
  co_return StateResult<void>{};
}

// True means unchanged. The tests on node kind and executable bit come first, and only an entry
// that passes them reaches the probe.
asio::awaitable<StateResult<bool>> file_matches_revision(DirtyRunContext& context, NodeId revision_node,
                                                         const ObservedEntry& working, const PathValue& path) {
  auto node = co_await state::read_state_node(*context.revision, *context.access, revision_node);
  if (!node) co_return std::unexpected(std::move(node).error().context("Failed to get current node"));
  if (!node->is_file()) co_return false;
  const bool is_file = working.kind == ObservedEntry::Kind::File;
  const bool node_executable = (node->mode & 1) != 0;
  // A working value of 2 takes over the node's own bit, so it cannot count as a difference. An
  // entry that is no file counts as not executable and therefore differs from a node whose mode
  // has bit 1 set.
  const bool executable = !is_file ? false : working.executable == 2 ? node_executable : working.executable == 1;
  if (executable != node_executable) co_return false;
  // update_dirty_marks gets here only with compare_first set, so a run without it needs no probe.
  if (!context.working->probe)
    co_return std::unexpected(state::internal_error("no file probe for a comparing run")
                                  .context("Failed to compare a file to the current revision"));
  state_data::FileProbeRequest request;
  request.disk_time = is_file ? working.mtime : 0;
  request.disk_size = is_file ? working.size : 0;
  request.node = *node;
  request.path = path;
  request.same_as_reference = true;
  auto outcome = co_await state_data::probe_path_and_refresh_store_records(*context.working->probe, request);
  if (!outcome) co_return std::unexpected(std::move(outcome).error().context("Failed to compare a file to the current revision"));
  co_return state_data::probe_outcome_unchanged(*outcome);
}

// Marks the node itself, then descends depth first. Each admitted child gets the filter position
// reached for it, so filtering continues from there and not from the root.
asio::awaitable<StateResult<void>> mark_dirty_delete_walk(DirtyRunContext& context, NodeId node, PathValue path,
                                                          filter::FilterPosition position) {
  auto record = co_await state::read_state_node(*context.marked, *context.access, node);
  if (!record) co_return std::unexpected(std::move(record).error().context("Failed deserializing state node block"));
  // A node already marked deleted ends the branch: its subtree is not walked again and the count
  // does not rise, so naming a deleted path twice adds nothing.
  if (has_all(record->flags, nf::DirtyDelete)) co_return StateResult<void>{};
  context.run->deleted.fetch_add(1);
  if (auto marked = co_await state::mark_node_and_ancestors(*context.marked, *context.access, dirty_mark(node, nf::DirtyDelete));
      !marked)
    co_return std::unexpected(std::move(marked).error().context("Failed to mark node as dirty delete"));
  if (!record->is_directory()) co_return StateResult<void>{};

  // One detector serves one sibling chain. It is checked together with each child's parent link,
  // so a malformed hierarchy ends in an error and not in marks below another folder.
  state::CycleDetector cycle;
  for (NodeId child = record->child; !state::is_no_node(child);) {
    auto child_record = co_await state::read_state_node(*context.marked, *context.access, child);
    if (!child_record)
      co_return std::unexpected(std::move(child_record).error().context("Failed deserializing state node block"));
    if (auto ok = state::check_node_parent_matches(child_record->parent, child, node, cycle); !ok)
      co_return std::unexpected(std::move(ok).error().context("Invalid node hierarchy in dirty delete walk"));
    // Taken before the child is walked, so marks written below do not affect the iteration.
    // Discarded children are passed over but still lead on to their siblings.
    const NodeId next = child_record->sibling;
    if (!child_record->is_discarded()) {
      auto name = co_await state::read_node_name(*context.marked, *context.access, child);
      if (!name) co_return std::unexpected(std::move(name).error().context("Failed to get child name"));
      // A stored name that is no usable path component names nothing on disk to compare.
      if (!*name) {
        child = next;
        continue;
      }
      PathValue child_path = path::new_shared_path_pair(path::vossel_path_join_child(path, **name));
      const bool folder = child_record->is_directory();
      const auto step = filter::filter_admits_path(*context.working->filter, position, child_path, folder,
                                                   filter::kFilterViewSet, true);
      if (step.decision == filter::kFilterAdmitted) {
        if (auto inner = co_await mark_dirty_delete_walk(context, child, std::move(child_path), step.position); !inner)
          co_return inner;
      }
    }
    child = next;
  }
  co_return StateResult<void>{};
}

// Follows parent_text from start_folder as far as nodes exist, then creates the rest. With "a/b/c"
// and only "a" present, it finds "a", misses "b", checks that "a" is a directory, then attaches
// "b" and "c", each marked DirtyAdd. components counts what was found or made, which places a
// refusal for add_dirty_node.
asio::awaitable<StateResult<AddParent>> ensure_dirty_add_parent(DirtyRunContext& context,
                                                                const std::optional<std::string>& parent_text,
                                                                NodeId start_folder) {
  if (!parent_text) co_return AddParent{start_folder};
  NodeId folder = start_folder;
  bool created = false;
  std::size_t components = 0;
  std::size_t start = 0;
  const std::string_view text = *parent_text;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view component = text.substr(start, end - start);
    // Advanced before the skip, so an empty piece still moves on: a doubled slash is passed over
    // and a trailing one ends the loop.
    start = end + 1;
    if (component.empty()) {
      if (slash == std::string_view::npos) break;
      continue;
    }
    // Nothing can exist yet below a folder created here, so the lookup is left out once created is
    // set.
    if (!created) {
      auto child = co_await state::find_child_by_name_hash(*context.marked, *context.access, folder,
                                                           state::hash_node_name(component));
      if (child) {
        folder = *child;
        ++components;
        if (slash == std::string_view::npos) break;
        continue;
      }
      if (!child.error().is<error_set::NodeNotFound>())
        co_return std::unexpected(std::move(child).error().context("finding a parent directory of a dirty add"));
      auto record = co_await state::read_state_node(*context.marked, *context.access, folder);
      if (!record) co_return std::unexpected(std::move(record).error().context("Failed to read a parent directory of a dirty add"));
      // The kind of a found node is not tested on the way down, but here, before anything is
      // attached below it.
      if (!record->is_directory()) co_return AddParent{NotAFolder{components}};
    }
    Node record;
    record.name_hash = state::hash_node_name(component);
    auto added = co_await state::attach_child_node(*context.marked, *context.access, folder, record, component);
    if (!added) co_return std::unexpected(std::move(added).error().context("Failed to create parent directory for dirty add"));
    if (auto marked = co_await state::mark_node_and_ancestors(*context.marked, *context.access, dirty_mark(*added, nf::DirtyAdd));
        !marked)
      co_return std::unexpected(std::move(marked).error().context("Failed to mark created parent directory dirty"));
    created = true;
    folder = *added;
    ++components;
    if (slash == std::string_view::npos) break;
  }
  // When no component had to be created, the last one found has not been tested yet, nor has
  // start_folder if the text held no component.
  if (!created) {
    auto record = co_await state::read_state_node(*context.marked, *context.access, folder);
    if (!record) co_return std::unexpected(std::move(record).error().context("Failed to read the parent directory of a dirty add"));
    if (!record->is_directory()) co_return AddParent{NotAFolder{components}};
  }
  co_return AddParent{folder};
}

// The order of the steps matters: layer content and links leave before any flag is read. The
// coroutine owns its share of the context and its copy of the decision, so both outlive each
// suspension.
asio::awaitable<StateResult<void>> update_dirty_marks(std::shared_ptr<DirtyRunContext> context, DirtyDecision d) {
  const std::string_view display = path::path_ref_as_str(d.path);
  // 1. Layer content is marked by the layer's own run.
  if (below_layer_target(*context, display)) co_return StateResult<void>{};

  const NodeId c = d.pair.revision;
  const NodeId m = d.pair.marked;
  const bool present = d.working.kind != ObservedEntry::Kind::NotExist;

  // 2. A link node is decided in its linked repository.
  if (m != INVALID_NODE && d.marked_node) {
    if (const state::StateLink* record = context->link_record_of(m)) {
      // A missing link entry is left alone; it is not marked as deleted from here.
      if (!present) co_return StateResult<void>{};
      const state::StateLink link = *record;
      auto linked = co_await open_linked_dirty_run(*context, link, link_node_snapshot(*d.marked_node));
      if (!linked) co_return std::unexpected(std::move(linked).error());
      const NodeId n = linked->start.marked;
      DirtyDecision inner;
      // With the start node on both sides, c equals m in the nested call, so revision_here holds
      // for any valid node, even a moved one.
      inner.pair = {n, n};
      inner.marked_node = co_await read_node_or_none(*linked->run->marked, *linked->run->access, n);
      inner.working = d.working;
      inner.path = d.path;
      inner.start_folder = n;
      inner.position = d.position;
      co_return co_await update_dirty_marks(std::move(linked->run), std::move(inner));
    }
  }

  const std::uint16_t mflags = d.marked_node ? d.marked_node->flags : 0;
  const bool marked_add = d.marked_node && has_all(mflags, nf::DirtyAdd);
  const bool marked_move = d.marked_node && has_all(mflags, nf::DirtyMove);
  // Where the marked tree holds nothing at the path, the revision's node id
  // names no node of it here: the node moved elsewhere, or was discarded and
  // its slot may hold another node since. Marking that id would put this
  // path's change on a node that is not at the path, or fail on a freed one.
  const bool revision_in_marked = m != INVALID_NODE || context->same_trees();
  // True when the revision's node is the one to judge at this path. With c = 7 and m = 9 marked
  // DirtyMove, another node was moved onto the path and the result is false. With c = 7 and m = 7
  // marked DirtyMove it is true.
  const bool revision_here = c != INVALID_NODE && revision_in_marked && !(marked_move && c != m);
  const NodeId target = m != INVALID_NODE ? m : c;
  const bool working_file = d.working.kind == ObservedEntry::Kind::File;
  const bool working_folder = d.working.kind == ObservedEntry::Kind::Directory;

  NodeId folder = m;
  bool walk_folder = false;
  // The DirtyAdd mark already covers the file, whatever its content is now.
  if (marked_add && working_file) co_return StateResult<void>{};
  if (marked_add && working_folder) {
    walk_folder = true;
  } else if (!present) {
    // 4. Gone from the working copy.
    if (revision_here && !marked_add)
      co_return co_await mark_dirty_delete_walk(*context, target, d.path, d.position);
    if (m == INVALID_NODE) co_return StateResult<void>{};
    // Only a pending add is taken back here. A node without DirtyAdd, such as one moved onto the
    // path, keeps its marks.
    auto staged = co_await state::read_state_node(*context->marked, *context->access, m);
    if (!staged) co_return std::unexpected(std::move(staged).error().context("Failed to get staged node"));
    if (!has_all(staged->flags, nf::DirtyAdd)) co_return StateResult<void>{};
    if (auto discarded = co_await state::discard_state_node(*context->marked, *context->access, m, {}); !discarded)
      co_return std::unexpected(std::move(discarded).error().context("Failed to discard reverted dirty add node"));
    // The parent id comes from the record read before the discard. Clearing runs afterwards, so
    // the folders above are judged without the removed node.
    if (auto cleared = co_await clear_marks_above(*context->marked, *context->access, staged->parent); !cleared)
      co_return std::unexpected(std::move(cleared).error().context("Failed to clear the marks above a reverted add"));
    context->run->deleted.fetch_add(1);
    co_return StateResult<void>{};
  } else if (working_file) {
    if (revision_here) {
      // 5. Changed in place (or moved here and changed).
      std::uint16_t bits = nf::DirtyModify;
      if (marked_move) {
        // A move that is already staged is left alone, here and in step 6; only an unstaged one
        // gets the combined bits.
        if (mflags & nf::Staged) co_return StateResult<void>{};
        bits = kMovedModified;
      }
      if (context->compare_first) {
        auto same = co_await file_matches_revision(*context, c, d.working, d.path);
        if (!same) co_return std::unexpected(std::move(same).error());
        if (*same) co_return StateResult<void>{};
      }
      co_return co_await mark_node_modified(*context, target, bits);
    }
    // 6. Not the revision's node here.
    if (m != INVALID_NODE) {
      // Another node than the revision's holds the path. An unstaged moved file is marked as moved
      // and changed; otherwise the node stays as it is.
      if (d.marked_node && d.marked_node->is_file() && !(mflags & nf::Staged) && marked_move)
        co_return co_await mark_node_modified(*context, m, kMovedModified);
      co_return StateResult<void>{};
    }
    auto added = co_await add_dirty_node(*context, d, true);
    if (!added) co_return std::unexpected(std::move(added).error());
    co_return StateResult<void>{};
  } else if (m == INVALID_NODE) {
    // 7. A folder the marked tree does not hold.
    if (revision_here) co_return StateResult<void>{};
    auto added = co_await add_dirty_node(*context, d, false);
    if (!added) co_return std::unexpected(std::move(added).error());
    // No node means the parent path ran through a file or link. That is already recorded, and
    // there is no folder to walk.
    if (!*added) co_return StateResult<void>{};
    // From here folder differs from m, which is INVALID_NODE, so the test for a change of kind
    // does not apply to the new node.
    folder = **added;
    walk_folder = true;
  } else {
    walk_folder = true;
  }
  if (!walk_folder) co_return StateResult<void>{};

  // 8. A working folder where the marked tree holds a file or link is a
  // change of kind: its entries have no folder to be attached below.
  // A dirty add stays an add: the revision holds no node that it modifies.
  if (folder == m && d.marked_node && !d.marked_node->is_directory()) {
    if (marked_add) co_return StateResult<void>{};
    co_return co_await mark_node_modified(*context, m, nf::DirtyModify);
  }
  // A dirty add is new in the marked tree even where the revision holds the
  // same name (its node moved away): pairing its entries with the revision's
  // would mark the moved nodes instead of adding below the new folder.
  NodePair walked{INVALID_NODE, folder};
  if (revision_here && !marked_add) walked.revision = c;
  co_return co_await mark_directory_entries_dirty(std::move(context), walked, std::move(d.path), d.position);
}

}  // namespace vossel::dirty
