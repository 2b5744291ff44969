/*
 * Walks a target revision's node tree and brings the working copy and its working state back to
 * it. The subtree walk follows a directory's sibling chain and passes each child to the node step,
 * which applies the view filter, clears dirty marks, and then queues a file, descends into a
 * directory or enters a linked repository, where the subtree walk starts again. Files are only
 * sent to a consumer here, not written. Directories and links may run as concurrent tasks,
 * throttled by a counter in the shared context, and a walk joins the tasks it spawned before it
 * purges or reports a result.
 */
#include "vossel/reset/reset_walk.hpp"

#include <algorithm>

#include "reset_support.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/reset/purge.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/state/walk_support.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

using state::Node;
using state::NodeId;
namespace flags = state::node_flags;

// A node with the Link bit is neither a file nor a directory, even if the File bit is set too.
// Code that treats "not a file" as "directory" therefore also catches links.
bool is_file(const Node& node) { return (node.flags & flags::File) != 0 && (node.flags & flags::Link) == 0; }
bool is_directory(const Node& node) { return (node.flags & (flags::File | flags::Link)) == 0; }
// Compares with the whole mask, so a node that has only some of the bits in DirtyAdd does not
// count.
bool is_dirty_add(const Node& node) { return (node.flags & flags::DirtyAdd) == flags::DirtyAdd; }

struct DirtyAdd {
  NodeId id = state::INVALID_NODE;
  std::uint64_t name_hash = 0;
};

// The working copy's added children of directory `id`, sorted by name hash,
// each once (a cursor restarted by a concurrent edit can report one twice).
asio::awaitable<ResetResult<std::vector<DirtyAdd>>> collect_dirty_adds(const WalkInputs& inputs, NodeId id) {
  std::vector<DirtyAdd> adds;
  auto directory = co_await read_working_node(inputs, id);
  if (!directory) co_return std::unexpected(std::move(directory).error().context("Listing the staged children"));
  if (!*directory || !is_directory(**directory)) co_return adds;
  if ((*directory)->flags & flags::Dirty || id == state::ROOT_NODE) {
    auto& access = *inputs.repository->access;
    auto walk = co_await state::open_child_record_walk(*inputs.working, access, id);
    if (!walk)
      co_return std::unexpected(error_set::FileResetError(std::move(walk).error()).context("Listing the staged children"));
    for (;;) {
      auto child = co_await state::next_child_record(*walk);
      if (!child)
        co_return std::unexpected(error_set::FileResetError(std::move(child).error()).context("Listing the staged children"));
      if (!*child) break;
      if (is_dirty_add((*child)->node)) adds.push_back({(*child)->id, (*child)->node.name_hash});
    }
  }
  // std::unique removes only neighbours, so this first sort brings equal entries together by id.
  // The second sort restores the hash order that the binary search in reset_subtree_walk needs.
  // For example (id 7, hash 5), (9, 2), (7, 5) becomes (7, 5), (7, 5), (9, 2), then loses one
  // copy, and ends as (9, 2), (7, 5).
  sort_small_or_merge(adds, [](const DirtyAdd& a, const DirtyAdd& b) {
    return a.id != b.id ? a.id < b.id : a.name_hash < b.name_hash;
  });
  adds.erase(std::unique(adds.begin(), adds.end(),
                         [](const DirtyAdd& a, const DirtyAdd& b) { return a.id == b.id && a.name_hash == b.name_hash; }),
             adds.end());
  sort_small_or_merge(adds, [](const DirtyAdd& a, const DirtyAdd& b) { return a.name_hash < b.name_hash; });
  co_return adds;
}

// Brent's cycle check over a sibling chain: remembers one id and replaces it
// after a doubling number of steps.
class ChainLoopCheck {
 public:
  // Returns true once the chain comes back to the remembered id, using constant memory. For the
  // chain 1, 2, 3, 2, 3 it remembers 1 on the first call and 3 on the third, and reports the loop
  // on the fifth. A loop is thus noticed late, and children in it may already have been handled
  // twice. The doubling distance is what makes it work for loops of any length, since the
  // remembered id eventually stays put for a full round.
  bool loops(NodeId id) {
    if (id == remembered_) return true;
    if (++steps_ == power_) {
      remembered_ = id;
      power_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  NodeId remembered_ = state::INVALID_NODE;
  std::uint64_t power_ = 1;
  std::uint64_t steps_ = 0;
};

// `child`, found under `directory`, records `recorded_parent` (itself for a
// loop in the chain).
error_set::FileResetError hierarchy_error(NodeId child, NodeId directory, NodeId recorded_parent) {
  return error_set::FileResetError::make(error_set::InvalidNodeHierarchy{child, directory, recorded_parent})
      .context("Invalid node hierarchy in reset walk");
}

error_set::FileResetError linked_state_failure(state::StateErrorSet error) {
  return error_set::FileResetError(std::move(error)).context("Failed to deserialize revision state");
}

// Points the working link node `id` back at `link`'s revision once nothing
// below it is dirty or staged any more: the working copy then shows exactly
// what the target pins.
asio::awaitable<ResetResult<void>> repin_clean_link(const WalkInputs& inputs, NodeId id, const Node& link,
                                                    state::State& linked_working,
                                                    const state::StoreAccess& linked_access) {
  auto marked = co_await holds_dirty_or_staged(linked_working, linked_access);
  if (!marked) co_return std::unexpected(linked_state_failure(std::move(marked).error()));
  // Marks that remain are recorded in the linked state the working link points at, so moving the
  // pin now would lose them. The link is left alone, and that is a success, not an error.
  if (*marked) co_return ResetResult<void>{};
  auto block = co_await state::get_state_node_block(*inputs.working, *inputs.repository->access,
                                                    state::block_index_of(id));
  if (!block)
    co_return std::unexpected(error_set::FileResetError(std::move(block).error()).context("Failed deserializing state node block"));
  // Only the child and the address are set from the target link. The node is changed in the parent
  // repository's working state, which is why the block is read through `inputs` and not through
  // the linked access.
  state::LinkTargetUpdate update;
  update.child = link.child;
  update.address = link.address;
  auto pinned = state::update_node_in_place(*inputs.working, *block, id, update);
  if (!pinned)
    co_return std::unexpected(error_set::FileResetError(std::move(pinned).error()).context("Failed to restore the link's pin"));
  co_return ResetResult<void>{};
}

// A link: the linked repository's tree below the mount is reset like a
// folder, against the revision the target link pins, with the linked state
// the working copy holds (when the working link is of the same repository)
// carrying the dirty marks.
asio::awaitable<ResetResult<void>> reset_link_subtree(WalkInputs inputs, path::VosselPath path, Node link, NodeId id,
                                                      std::optional<Node> working_link) {
  const auto pinned = state::linked_state_of(link);
  auto linked_access = state::local_store_access(inputs.repository->access->store, pinned.repository);
  auto target = co_await state::open_state_header(*linked_access, pinned.address);
  if (!target) co_return std::unexpected(linked_state_failure(std::move(target).error()));
  // Starts as the target itself. The pointer comparison at the end relies on this: if both are
  // still the same object, no separate linked state was opened and there is no pin to restore.
  state::SharedState working = *target;
  if (working_link && (working_link->flags & flags::Link) != 0) {
    const auto held = state::linked_state_of(*working_link);
    // The held state is opened through the pinned repository's access, so it is usable only if
    // both links name the same repository. With equal addresses the target already serves as the
    // working state and a second open is not needed.
    if (held.repository == pinned.repository && held.address != pinned.address) {
      auto opened = co_await state::open_state_header(*linked_access, held.address);
      if (!opened) co_return std::unexpected(linked_state_failure(std::move(opened).error()));
      working = std::move(*opened);
    }
  }
  // The block count has to come from the linked working state, because read_working_node uses it
  // to decide which ids exist there. The parent's count belongs to a different tree.
  auto tree = co_await state::load_state_tree_header(*working, *linked_access);
  if (!tree) co_return std::unexpected(linked_state_failure(std::move(tree).error()));
  // A link without a child id mounts the linked repository from its root; otherwise only the
  // subtree at that child is mounted.
  const NodeId start = link.child == state::INVALID_NODE ? state::ROOT_NODE : link.child;
  auto start_node = co_await state::read_state_node(**target, *linked_access, start);
  if (!start_node) co_return std::unexpected(linked_state_failure(std::move(start_node).error()));
  inputs.context->directories_reset.fetch_add(1, std::memory_order_relaxed);

  // A copy is changed, not the shared object, since the parent's walk and its other tasks go on
  // using theirs. The view filter comes along in the copy and is still matched against paths that
  // include the mount.
  auto linked = std::make_shared<ResetRepository>(*inputs.repository);
  linked->access = linked_access;
  // The probe compares against the repository's own store partition; files
  // of a linked repository are written again instead.
  linked->probe = nullptr;
  linked->key_form.repository_id = pinned.repository;
  WalkInputs below = inputs;
  below.repository = std::move(linked);
  below.target = *target;
  below.working = working;
  below.working_block_count = tree->block_count;
  below.target_is_current = false;
  // The caller does not pass its filter position in, so it is worked out again from the mount's
  // full path. Without a filter, or with filtering bypassed, the default position is used.
  const auto& repository_filter = inputs.repository->filter;
  const filter::FilterPosition position =
      repository_filter && !filter_bypassed() ? filter::filter_match_path(*repository_filter, path) : filter::FilterPosition{};
  auto walked = co_await reset_subtree_walk(std::move(below), path, *start_node, start, position);
  if (!walked) co_return walked;
  if (working == *target) co_return ResetResult<void>{};
  // Runs only after the walk below has succeeded, since that walk clears the dirty marks this step
  // looks for.
  co_return co_await repin_clean_link(inputs, id, link, *working, *linked_access);
}

// A path the view filter keeps out is left as it is, marks and all. The
// folder above it dropped its own mark before its children were reached, and
// the checks for local changes look no deeper than the root's children, so a
// dirty node kept here puts the mark back on the folders above it; otherwise
// the run would clear the staged anchor and lose the record of its change.
asio::awaitable<ResetResult<void>> keep_excluded_marks_visible(const WalkInputs& inputs, NodeId id) {
  auto working = co_await read_working_node(inputs, id);
  if (!working) co_return std::unexpected(std::move(working).error());
  if (!*working || ((*working)->flags & flags::Dirty) == 0) co_return ResetResult<void>{};
  state::MarkRequest mark;
  // Marking begins at the parent because the excluded node still has its own mark.
  mark.node = (*working)->parent;
  mark.dirty = state::MarkPart{flags::Dirty, false};
  auto marked = co_await state::mark_node_and_ancestors(*inputs.working, *inputs.repository->access, mark);
  if (!marked)
    co_return std::unexpected(
        error_set::FileResetError(std::move(marked).error()).context("Failed to keep the marks of an excluded path"));
  co_return ResetResult<void>{};
}

}  // namespace

// Resets one target node; `id` addresses the same node in the target and in the working state. The
// filter has to decide before any mark is touched, because an excluded node that is not purged
// must keep its marks. After that the dirty mark is cleared, and only then is the node dispatched
// by its type.
asio::awaitable<ResetResult<void>> reset_node_to_target(WalkInputs inputs, std::string name, path::VosselPath path,
                                                        state::Node node, state::NodeId id,
                                                        filter::FilterPosition parent_position) {
  // Starts as the parent's position and is replaced by the filter's answer for this node, which is
  // what the children are matched from.
  filter::FilterPosition position = parent_position;
  const auto& repository_filter = inputs.repository->filter;
  if (!filter_bypassed() && repository_filter && repository_filter->has_rules()) {
    const auto step = filter::filter_admits_path(*repository_filter, parent_position, path, is_directory(node),
                                                 filter::kFilterViewSet, true);
    position = step.position;
    if (step.decision != filter::kFilterAdmitted) {
      filter::emit_path_event(path, step.decision);
      if (!inputs.purge) co_return co_await keep_excluded_marks_visible(inputs, id);
      co_return co_await purge_excluded_path(inputs, std::move(path));
    }
  }

  auto working = co_await read_working_node(inputs, id);
  if (!working) co_return std::unexpected(std::move(working).error());
  if (*working) {
    // A staged node stops the reset with an error before its marks or its content are touched, so
    // staged entries have to be unstaged before the walk reaches them.
    if ((*working)->flags & flags::Staged)
      co_return std::unexpected(
          error_set::FileResetError::internal("the working node is staged").context("Failed to reset staged node"));
    if ((*working)->flags & flags::Dirty) {
      auto cleared = co_await state::clear_state_node(*inputs.working, *inputs.repository->access, id,
                                                      state::ClearMode::ClearDirty);
      if (!cleared)
        co_return std::unexpected(
            error_set::FileResetError(std::move(cleared).error()).context("Failed to clear the dirty flags"));
    }
  }

  if (node.flags & flags::Link) {
    // With skip_subtrees set, links and directories end here with only their own mark cleared,
    // while files are still queued.
    if (inputs.skip_subtrees) co_return ResetResult<void>{};
    // `working` was read before the dirty mark was cleared. That is fine for this use, as the
    // callee takes only the link bit and the linked state from it.
    co_return co_await reset_link_subtree(std::move(inputs), std::move(path), node, id, *working);
  }
  if (is_file(node)) {
    FileWorkItem item{std::move(name), inputs.repository, inputs.target, std::move(path), node, id,
                      inputs.target_is_current};
    // A value coming back means the item was not accepted. It is turned into an error so that the
    // walk stops instead of dropping files without notice. Success means that the file is queued,
    // not that it is written.
    auto refused = co_await inputs.files.send(std::move(item));
    if (refused)
      co_return std::unexpected(error_set::FileResetError::internal("the file consumer is gone").context("File consumer dropped"));
    co_return ResetResult<void>{};
  }
  if (inputs.skip_subtrees) co_return ResetResult<void>{};
  inputs.context->directories_reset.fetch_add(1, std::memory_order_relaxed);
  co_return co_await reset_subtree_walk(std::move(inputs), std::move(path), node, id, position);
}

// Wraps the node step for children that were counted in recursions_outstanding. The caller must
// have added one before the call, since this takes one off at the end, whether the step succeeded
// or returned an error.
asio::awaitable<ResetResult<void>> reset_recursion_task(WalkInputs inputs, std::string name, path::VosselPath path,
                                                        state::Node node, state::NodeId id,
                                                        filter::FilterPosition parent_position) {
  // Kept separately because `inputs` is moved into the call below and the counter is still needed
  // afterwards.
  auto context = inputs.context;
  auto result = co_await reset_node_to_target(std::move(inputs), std::move(name), std::move(path), node, id,
                                              parent_position);
  context->recursions_outstanding.fetch_sub(1, std::memory_order_relaxed);
  co_return result;
}

// Resets the directory `node` at `path`: makes room for it on disk, handles its children in
// sibling order, joins the tasks it spawned, and then hands over replaced adds and purges. The
// order matters, as the purge needs the complete list of children.
asio::awaitable<ResetResult<void>> reset_subtree_walk(WalkInputs inputs, path::VosselPath path, state::Node node,
                                                      state::NodeId id, filter::FilterPosition position) {
  auto& access = *inputs.repository->access;
  const bool root = path.is_root();
  // The root is neither cleared nor created. Any other folder first loses a non-directory in its
  // place; one outside the view is still walked, but is not created here.
  if (!root) {
    auto cleared = co_await remove_non_directory_occupant(inputs.provider, *inputs.context, path);
    if (!cleared) co_return cleared;
    // The file tasks write into the directory without making it first.
    if (!position.outside_view) {
      auto made = co_await working_copy::provider_path_io_operation(inputs.provider, path);
      if (!made)
        co_return std::unexpected(error_set::FileResetError(std::move(made).error())
                                      .context("Failed to create directory " + std::string(path::path_ref_as_str(path))));
    }
  }
  if (state::is_no_node(node.child)) {
    // The target has no children here, so the empty keep list leaves nothing to be spared as
    // tracked.
    if (inputs.purge) co_return co_await purge_untracked_entries(inputs, std::move(path), {});
    co_return ResetResult<void>{};
  }

  state::TaskGroup<ResetResult<void>> steps(co_await asio::this_coro::executor);
  std::vector<KeepEntry> keep;
  std::vector<NodeId> dropped;
  // Failures inside the loop are stored here and end it with a break. Returning directly would
  // skip the join of tasks that are already running.
  std::optional<error_set::FileResetError> first_error;

  std::vector<DirtyAdd> adds;
  if (id != state::INVALID_NODE) {
    auto collected = co_await collect_dirty_adds(inputs, id);
    if (!collected) co_return std::unexpected(std::move(collected).error());
    adds = std::move(*collected);
  }

  ChainLoopCheck loop;
  for (NodeId child_id = node.child; !state::is_no_node(child_id);) {
    auto child = co_await state::read_state_node(*inputs.target, access, child_id);
    if (!child) {
      first_error = store_read_failure(std::move(child).error(), "reading a node block",
                                       "Failed deserializing state node block");
      break;
    }
    // Every child must name this directory as its parent. This catches a chain that strays into
    // another directory; a loop among the directory's own children passes it, which is why the
    // loop check follows.
    if (child->parent != id) {
      first_error = hierarchy_error(child_id, id, child->parent);
      break;
    }
    if (loop.loops(child_id)) {
      first_error = hierarchy_error(child_id, id, child_id);
      break;
    }
    auto name = co_await reset::read_node_name(*inputs.target, access, child_id);
    if (!name) {
      first_error = error_set::FileResetError(std::move(name).error()).context("Failed to get node name");
      break;
    }
    auto child_path = path::new_shared_path_pair(path::vossel_path_join_child(path, *name));
    // Recorded before the child is handled, and for files, links and directories alike.
    if (inputs.purge) keep.push_back({child->name_hash, exact_name_hash(*name), child_id});
    // Finds the run of adds with the child's name hash and drops those that are a different node,
    // as the target's child takes over the name. With adds (id 40, hash 5) and (41, 5) and a child
    // 41 of hash 5, only 40 is dropped.
    auto same = std::lower_bound(adds.begin(), adds.end(), child->name_hash,
                                 [](const DirtyAdd& a, std::uint64_t h) { return a.name_hash < h; });
    for (; same != adds.end() && same->name_hash == child->name_hash; ++same)
      if (same->id != child_id) dropped.push_back(same->id);

    const NodeId next = child->sibling;
    // A file step mostly just queues an item, so it is awaited in place and does not touch the
    // recursion counter. Links go the same way as directories below.
    if (is_file(*child)) {
      auto done = co_await reset_node_to_target(inputs, std::move(*name), std::move(child_path), *child, child_id, position);
      if (!done) {
        first_error = std::move(done).error();
        break;
      }
    } else if (inputs.context->recursions_outstanding.fetch_add(1, std::memory_order_relaxed) > kMaxRecursionsInFlight) {
      // fetch_add returns the value before the increment. If the limit were 4, children seeing 0
      // to 4 would be spawned and one seeing 5 would run here, inside the current task. Both
      // branches have counted the child, so both must go through reset_recursion_task, which takes
      // the count off again.
      auto done = co_await reset_recursion_task(inputs, std::move(*name), std::move(child_path), *child, child_id, position);
      if (!done) {
        first_error = std::move(done).error();
        break;
      }
    } else {
      steps.spawn(reset_recursion_task(inputs, std::move(*name), std::move(child_path), *child, child_id, position));
    }
    child_id = next;
  }

  while (auto outcome = co_await steps.next()) keep_first_failure(first_error, std::move(*outcome), "Recursion task failed");
  // Must come before the discards and the purge. After a failure `keep` may cover only part of the
  // chain, and purging with it would treat tracked children as untracked.
  if (first_error) co_return std::unexpected(std::move(*first_error));

  // The discards are queued, not done here. Each entry carries its own state and store access,
  // because in a linked repository the ids belong to the linked working state.
  if (!dropped.empty())
    inputs.context->deferred_discards.push(DeferredDiscard{inputs.working, inputs.repository->access, std::move(dropped)});
  if (inputs.purge) {
    // The entries were collected in sibling order, so they are sorted before being handed to the
    // purge.
    sort_keep_entries(keep);
    co_return co_await purge_untracked_entries(inputs, std::move(path), std::move(keep));
  }
  co_return ResetResult<void>{};
}

}  // namespace vossel::reset
