/*
 * Decides what becomes of a source change when the target has changed too, and rewrites it so that
 * it starts from the target's result. One entry point returns a rebased copy or nothing, one edits
 * the source in place or records a conflict pair, and one is a coroutine that answers unchanged,
 * apply or conflict for two changes at the same path. They weigh the merged file mode alongside
 * the content, and rebase_change_onto does the rewriting for all three.
 */
#include "vossel/change/rebase_change.hpp"

#include <algorithm>

#include "vossel/state/change_records.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change {

namespace {

using state::change_action::Delete;
namespace node_flags = state::node_flags;

bool holds_flag(std::uint16_t flags, std::uint16_t flag) { return (flags & flag) != 0; }

bool rewrites_content(const NodeChange& change) {
  const bool file_or_link = holds_flag(change.to.flags, node_flags::File) || holds_flag(change.to.flags, node_flags::Link);
  return file_or_link && !hash_parts_equal(change.from.address, change.to.address);
}

// The merged mode is present and its executable bit is not the target's.
bool mode_differs(const std::optional<std::uint16_t>& merged, const NodeChange& target) {
  // Just the lowest mode bit counts. Merged 0755 against 0644 differs, since the exclusive or is
  // 0111, while 0644 against 0600 gives 0044 and does not.
  return merged && ((*merged ^ target.to.mode) & 1u) != 0;
}

// The identity part starts behind the first 32 bytes of the address.
bool identity_is_zero(const state::NodeAddress& address) {
  return std::all_of(address.begin() + 32, address.end(), [](std::uint8_t b) { return b == 0; });
}

// Deleted, or the file at the path is another file now (its identity changed).
bool target_replaced_file(const NodeChange& target) {
  if (target.action == Delete) return true;
  // A zero identity on the old side leaves nothing to compare, so such a file does not count as
  // replaced.
  return holds_flag(target.from.flags, node_flags::File) && !identity_is_zero(target.from.address) &&
         !identity_parts_equal(target.from.address, target.to.address);
}

// The source adjusted to the target's mode, or rebased onto the target's
// result when both ended with the same content.
NodeChange adjusted_source(const NodeChange& source, const NodeChange& target, const std::optional<std::uint16_t>& m) {
  NodeChange copy = source;
  if (!m) return copy;
  if (hash_parts_equal(source.to.address, target.to.address)) {
    rebase_change_onto(copy, target, state::change_current_path(source), true, true, *m);
  } else {
    copy.to.mode = *m;
  }
  return copy;
}

}  // namespace

void push_conflict_pair(ConflictList& conflicts, NodeChange source, NodeChange target) {
  // Plain assignment, so the other flags a change carried are dropped in the pair. Both arguments
  // are taken by value, and a caller that passes its own change as an lvalue keeps it unaltered.
  source.flags = state::change_flags::Conflict;
  target.flags = state::change_flags::Conflict;
  conflicts.push_back(ConflictPair{std::move(source), std::move(target)});
}

NodeChangeState retarget_state(const state::SharedChangeRepository& repository, const NodeChangeState& side,
                               const PathValue& path) {
  NodeChangeState out = side;
  out.mapping.repository = repository;
  out.mapping.path = path;
  return out;
}

void rebase_change_onto(NodeChange& change, const NodeChange& onto, const PathValue& to_path, bool take_target_state,
                        bool set_mode, std::uint16_t mode) {
  // `to_path` may be one of `change`'s own paths; hold it before rewriting.
  const PathValue path = to_path;
  // The change now starts where the other one ended. With change A to B and onto A to C, the
  // result is C to B, or C to C when the target's state is taken. Each side keeps its own
  // repository, and the action and flags stay as they were.
  change.from = retarget_state(change.from.mapping.repository, onto.to, state::change_current_path(onto));
  if (take_target_state) {
    change.to = retarget_state(change.to.mapping.repository, onto.to, path);
  } else {
    change.to.mapping.path = path;
  }
  // Must come last, because taking the target's state overwrites the mode too.
  if (set_mode) change.to.mode = mode;
}

// Returns nothing when the target already holds all that the source would do. For source A to B
// and target A to C the copy is C to B. If the target also ended at B, a copy is made just when
// the executable bit differs or force is set.
std::optional<NodeChange> rebase_source_change(const NodeChange& source, const NodeChange& target, bool force) {
  const std::optional<std::uint16_t> m = merged_file_mode(source, target);
  const bool differs = mode_differs(m, target);
  bool take_target_state = true;
  if (rewrites_content(source)) {
    const bool same_content = hash_parts_equal(source.to.address, target.to.address);
    if (!force && same_content && !differs) return std::nullopt;
    take_target_state = same_content;
  } else if (!force && !differs) {
    return std::nullopt;
  }
  NodeChange copy = source;
  // The 0 is not used: without a merged mode the flag before it is false.
  rebase_change_onto(copy, target, state::change_current_path(source), take_target_state, m.has_value(),
                     m.value_or(0));
  return copy;
}

// The source is edited in place just on Keep; Drop and Conflict leave it as it came.
CombineOutcome combine_with_target_change(NodeChange& source, const NodeChange& target, ConflictList& conflicts) {
  if (target_replaced_file(target)) {
    // A mode bit meant for a file that was deleted or replaced is let go without a conflict; a
    // larger change is recorded as one.
    if (is_mode_bit_only_change(source)) return CombineOutcome::Drop;
    push_conflict_pair(conflicts, source, target);
    return CombineOutcome::Conflict;
  }
  if (content_changes_diverge(source, target)) {
    push_conflict_pair(conflicts, source, target);
    return CombineOutcome::Conflict;
  }
  const std::optional<std::uint16_t> m = merged_file_mode(source, target);
  if (hash_parts_equal(source.from.address, source.to.address)) {
    // The source left the content alone, so it takes the target's content and keeps its own path.
    // That path lies inside the source being rewritten.
    rebase_change_onto(source, target, source.to.mapping.path, true, m.has_value(), m.value_or(0));
  } else if (m) {
    source.to.mode = *m;
  }
  return CombineOutcome::Keep;
}

// Takes both changes by value because the coroutine suspends, and references could outlive the
// caller's objects.
asio::awaitable<state::StateResult<ChangeDecision>> decide_changes_at_same_path(NodeChange source, NodeChange target,
                                                                                bool force) {
  using Kind = ChangeDecision::Kind;
  if (holds_flag(source.to.flags, node_flags::Link) && holds_flag(target.to.flags, node_flags::Link) &&
      source.to.address == target.to.address) {
    // Holds under force as well, since this test runs before force is looked at.
    co_return ChangeDecision{Kind::Unchanged, {}};
  }
  const std::optional<std::uint16_t> m = merged_file_mode(source, target);
  const bool differs = mode_differs(m, target);

  if (is_mode_bit_only_change(source)) {
    // Past this line the merged mode has a value, which the dereference below relies on.
    if (!m || (!differs && !force)) co_return ChangeDecision{Kind::Unchanged, {}};
    NodeChange copy = source;
    rebase_change_onto(copy, target, state::change_current_path(target), true, true, *m);
    co_return ChangeDecision{Kind::Apply, std::move(copy)};
  }
  if (is_mode_bit_only_change(target)) co_return ChangeDecision{Kind::Apply, adjusted_source(source, target, m)};

  bool conflict = false;
  // Two deletions agree, so no node is read and the answer rests on mode and force alone.
  if (source.action != Delete || target.action != Delete) {
    auto source_is_directory = co_await change_node_is_directory(source);
    if (!source_is_directory) co_return std::unexpected(std::move(source_is_directory.error()));
    auto target_is_directory = co_await change_node_is_directory(target);
    if (!target_is_directory) co_return std::unexpected(std::move(target_is_directory.error()));
    if (*source_is_directory == *target_is_directory) {
      // Two directories do not conflict here, whatever their hashes; two files or links do when
      // their new content differs.
      conflict = !*source_is_directory && !hash_parts_equal(source.to.address, target.to.address);
    } else {
      conflict = true;  // a directory against a file or link
    }
  }
  if (conflict) co_return ChangeDecision{Kind::Conflict, {}};
  if (differs || force) co_return ChangeDecision{Kind::Apply, adjusted_source(source, target, m)};
  co_return ChangeDecision{Kind::Unchanged, {}};
}

asio::awaitable<state::StateResult<bool>> change_node_is_directory(NodeChange change) {
  // When the new side has no node, as after a deletion, the old side tells the kind. The reference
  // points into the coroutine's own copy and so stays valid across the read.
  const NodeChangeState& side = state::side_has_node(change.to.mapping) ? change.to : change.from;
  auto node = co_await state::read_change_state_node(side);
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return node->is_directory();
}

}  // namespace vossel::change
