/*
 * Turns one added or deleted folder into a stream of changes, one for each node below it that the
 * filter lets through. The walk keeps its open folders on an explicit stack and the current path
 * in one buffer that grows and shrinks with that stack. A subfolder moves to a task of its own
 * when the budget has a free permit and is otherwise walked in place, so a lack of permits never
 * makes the walk wait. Tasks and walk share the sender, the budget and the reference cache, and
 * the expansion returns only after its tasks have ended.
 */
#include "vossel/state/subtree_expansion.hpp"

#include <asio/this_coro.hpp>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/thread_plan.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

constexpr std::size_t kSpareRoom = 65;
constexpr std::uint32_t kMarkedExtFlag = 0x2;

std::size_t worker_threads() { return base::main_runtime_workers(); }

using SubTasks = TaskGroup<StateResult<void>>;

// The first failure among finished sub-tasks; an abnormal end is "Task failure".
void record_first(std::optional<StateErrorSet>& first, SubTasks::Outcome outcome) {
  if (first) return;
  if (!outcome) {
    first.emplace(internal_error("Task failure"));
  } else if (!*outcome) {
    first.emplace(std::move(outcome->error()));
  }
}

struct Frame {
  ChildWalk walk;
  FilterState filter_state;
  // False for the start folder, whose path was in the buffer before the walk began, and for a
  // folder with an empty name.
  bool appended = false;
};

// Popping after a nameless child would cut off its parent's segment, so the caller passes on
// whether the child added one.
void pop_segment(PathPair& buf, bool appended) {
  if (appended) path::vossel_path_pop_last_component_both(buf);
}

void keep_room(PathPair& buf) {
  buf.display.reserve(buf.display.size() + kSpareRoom);
  buf.key.reserve(buf.key.size() + kSpareRoom);
}

// The child's change; `child_side` takes the folder side's repository and state.
NodeChange child_change(const SubtreeExpansion& e, const PathValue& path, NodeId id, const Node& node) {
  NodeChangeState child;
  child.mapping = {e.folder.mapping.repository, e.folder.mapping.state, path, id};
  child.address = node.address;
  child.flags = node.flags;
  child.mode = node.mode;
  NodeChangeState other;
  other.mapping = {e.other.mapping.repository, e.other.mapping.state, path, INVALID_NODE};
  NodeChange change;
  // The side without the child still carries the path, but with INVALID_NODE: a delete leads from
  // the child to no node, an add from no node to the child.
  if (e.action == change_action::Delete) {
    change.from = std::move(child);
    change.to = std::move(other);
  } else {
    change.from = std::move(other);
    change.to = std::move(child);
  }
  change.flags = change_flags_from_node_flags(node.flags);
  change.action = e.action;
  return change;
}

asio::awaitable<StateResult<void>> run_subtree_expansion_task(SubtreeExpansion expansion,
                                                              SubtreeTaskBudget::Permit permit) {
  // The permit is held for the whole expansion and given up in the block below, before the group
  // can see the task's result.
  auto result = co_await expand_subtree_changes(std::move(expansion));
  { SubtreeTaskBudget::Permit released = std::move(permit); }
  co_return result;
}

}  // namespace

std::shared_ptr<SubtreeTaskBudget> SubtreeTaskBudget::create(std::size_t permits) {
  return std::shared_ptr<SubtreeTaskBudget>(new SubtreeTaskBudget(permits));
}

SubtreeTaskBudget::Permit SubtreeTaskBudget::try_acquire() {
  std::size_t now = free_.load(std::memory_order_acquire);
  // A failed exchange reloads `now`, so zero is checked again before each try. With one permit
  // free and two callers, one swaps 1 for 0; the other then reads 0 and gets an empty permit.
  while (now > 0) {
    if (free_.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) return Permit(shared_from_this());
  }
  return Permit();
}

std::shared_ptr<SubtreeTaskBudget> subtree_task_budget() {
  static const auto budget = SubtreeTaskBudget::create(std::max<std::size_t>(1, worker_threads()));
  return budget;
}

std::uint16_t change_flags_from_node_flags(std::uint16_t flags) {
  std::uint16_t out = 0;
  if (flags & node_flags::Staged) out |= change_flags::Staged;
  if (flags & node_flags::Dirty) out |= change_flags::Dirty;
  // All bits of the mask must be set. A plain & test would also accept flags that share only some
  // bits with a mask of several.
  auto has = [flags](std::uint16_t bits) { return (flags & bits) == bits; };
  if (has(node_flags::StagedMerge)) out |= change_flags::Merge;
  if (has(node_flags::StagedMergeConflict)) out |= change_flags::Conflict;
  if (has(node_flags::StagedMergeResolved)) out |= change_flags::ConflictResolved;
  if (has(node_flags::StagedMergeMine)) out |= change_flags::ConflictMine;
  if (has(node_flags::StagedMergeTheirs)) out |= change_flags::ConflictTheirs;
  return out;
}

SubtreeExpansion init_subtree_expansion(NodeChangeState from, NodeChangeState to, std::uint16_t action,
                                        DiffSender sender, std::uint16_t mode, FilterState filter_state,
                                        bool skip_marked) {
  SubtreeExpansion e;
  e.action = action;
  e.sender = std::move(sender);
  e.mode = mode;
  e.filter_state = filter_state;
  e.skip_marked = skip_marked;
  if (action == change_action::Add) {
    e.folder = std::move(to);
    e.other = std::move(from);
  } else if (action == change_action::Delete) {
    // A delete whose `from` side has no node is expanded from the `to` side; child_change still
    // reports its children as `from`.
    if (from.mapping.node == INVALID_NODE) {
      e.folder = std::move(to);
      e.other = std::move(from);
    } else {
      e.folder = std::move(from);
      e.other = std::move(to);
    }
  } else {
    // Nothing to expand: a folder side without a node.
    e.folder.mapping.node = INVALID_NODE;
  }
  return e;
}

asio::awaitable<StateResult<void>> expand_subtree_changes(SubtreeExpansion e) {
  if (e.folder.mapping.node == INVALID_NODE) co_return StateResult<void>{};
  // Sub-expansions receive these same two objects, so the whole tree draws on one permit count and
  // one cache.
  if (!e.budget) e.budget = subtree_task_budget();
  if (!e.reference) e.reference = std::make_shared<ReferenceStateCache>();

  auto folder = co_await read_change_state_node(e.folder);
  if (!folder) {
    // An unreadable folder ends a delete with a warning and success, while for an add the same
    // failure is returned.
    if (e.action == change_action::Delete) {
      VOSSEL_LOG(base::kLogWarn, kStateLogTarget,
                 "Skipping deletes below " + std::string(path::path_ref_as_str(e.folder.mapping.path)) + ": node " +
                     std::to_string(e.folder.mapping.node) + " could not be read: " + folder.error().display());
      co_return StateResult<void>{};
    }
    co_return std::unexpected(std::move(folder).error());
  }
  if (folder->is_file() || folder->is_link()) co_return StateResult<void>{};

  State& state = *e.folder.mapping.state;
  const StoreAccess& access = *e.folder.mapping.repository->access;
  const RepositoryFilter& filter = *e.folder.mapping.repository->filter;
  auto executor = co_await asio::this_coro::executor;

  const auto start_display = path::path_ref_as_str(e.folder.mapping.path);
  const auto start_key = path::path_entry_as_str(e.folder.mapping.path);
  PathPair buf = path::new_vossel_path_buf(std::max(start_display.size(), start_key.size()) + kSpareRoom);
  buf.display.assign(start_display);
  buf.key.assign(start_key);

  SubTasks tasks(executor);
  // A failure of the walk is kept here rather than returned at once, so that control still reaches
  // the loop that waits for the spawned tasks.
  std::optional<StateErrorSet> walk_error;
  std::vector<Frame> stack;
  stack.reserve(1);
  {
    auto walk = co_await open_named_child_walk(state, access, e.folder.mapping.node);
    if (!walk)
      walk_error.emplace(std::move(walk).error());
    else
      stack.push_back(Frame{std::move(*walk), e.filter_state, false});
  }

  while (!walk_error && !stack.empty()) {
    Frame& top = stack.back();
    // `top` is good only up to here: the push_back further down may move the frames, so later code
    // asks the stack again.
    auto next = co_await next_child_with_name(top.walk);
    if (!next) {
      walk_error.emplace(std::move(next).error());
      break;
    }
    if (!*next) {
      const bool appended = stack.back().appended;
      stack.pop_back();
      pop_segment(buf, appended);
      continue;
    }
    WalkChild child = std::move(**next);
    const FilterState parent_state = stack.back().filter_state;
    // A marked child is passed over with everything below it. This comes before the push, so there
    // is no segment to pop.
    if (e.skip_marked && (child.node.ext_flags & kMarkedExtFlag)) continue;

    const bool appended = !child.name.empty();
    path::vossel_path_push_segment(buf, child.name);

    std::uint16_t mode = e.mode;
    if (!(child.node.flags & node_flags::Staged)) mode &= static_cast<std::uint16_t>(~filter_mode::ExclusionAside);
    const bool is_dir = child.node.is_directory();
    constexpr std::uint16_t aside = filter_mode::InclusionAside | filter_mode::ExclusionAside;
    // The changed check is awaited only where it can matter. If the filter admits the path without
    // the aside bits, they stay set and no check runs; if not, an unchanged node loses them and
    // gets the plain verdict below, while a changed one keeps them.
    if (mode & aside) {
      auto plain = advance_filter_state(filter, parent_state, buf.display, buf.key, is_dir,
                                        static_cast<std::uint16_t>(mode & ~aside));
      if (plain.decision != kAdmitted) {
        auto changed = co_await check_node_changed(state, access, *e.reference, child.id, child.node.flags);
        if (!changed) {
          walk_error.emplace(std::move(changed).error());
          break;
        }
        if (!*changed) mode &= static_cast<std::uint16_t>(~aside);
      }
    }
    auto outcome = advance_filter_state(filter, parent_state, buf.display, buf.key, is_dir, mode);
    if (announce_filtered_path(buf.display, outcome.decision)) {
      pop_segment(buf, appended);
      continue;
    }

    const PathValue child_path = path::VosselPath::from_texts(buf.display, buf.key);
    // A folder's own change is sent before its children are opened, so a receiver meets the parent
    // first.
    auto sent = co_await send_state_diff_item(e.sender, child_change(e, child_path, child.id, child.node));
    if (!sent) {
      walk_error.emplace(std::move(sent).error());
      break;
    }
    if (!is_dir) {
      pop_segment(buf, appended);
    } else if (auto permit = e.budget->try_acquire()) {
      SubtreeExpansion sub;
      sub.folder.mapping = {e.folder.mapping.repository, e.folder.mapping.state, child_path, child.id};
      sub.folder.address = child.node.address;
      sub.folder.flags = child.node.flags;
      sub.folder.mode = child.node.mode;
      sub.other.mapping = {e.other.mapping.repository, e.other.mapping.state, child_path, INVALID_NODE};
      sub.action = e.action;
      sub.sender = e.sender;
      // The task gets the expansion's mode, not the local `mode`, which was narrowed for this
      // child alone; the filter state, in contrast, continues from the child.
      sub.mode = e.mode;
      sub.filter_state = outcome.state;
      sub.skip_marked = e.skip_marked;
      sub.budget = e.budget;
      sub.reference = e.reference;
      tasks.spawn(run_subtree_expansion_task(std::move(sub), std::move(permit)));
      pop_segment(buf, appended);
    } else {
      auto walk = co_await open_named_child_walk(state, access, child.id);
      if (!walk) {
        pop_segment(buf, appended);
        walk_error.emplace(std::move(walk).error());
        break;
      }
      // The segment stays in the buffer while the folder is open; the frame's `appended` has it
      // popped once the children run out.
      stack.push_back(Frame{std::move(*walk), outcome.state, appended});
      keep_room(buf);
    }

    // Collects the tasks that have already finished, without waiting, so that a failed one stops
    // the walk after the current child.
    std::optional<StateErrorSet> early;
    while (auto done = tasks.try_next()) record_first(early, std::move(*done));
    if (early) {
      walk_error = std::move(early);
      break;
    }
  }
  stack.clear();

  std::optional<StateErrorSet> sub_error;
  // Runs to the end even after a failure: every task is awaited, and only the first error among
  // them is kept.
  for (;;) {
    auto done = co_await tasks.next();
    if (!done) break;
    record_first(sub_error, std::move(*done));
  }
  if (walk_error) co_return std::unexpected(std::move(*walk_error));
  if (sub_error) co_return std::unexpected(std::move(*sub_error));
  co_return StateResult<void>{};
}

}  // namespace vossel::state
