/*
 * Turns a folder's chain of children into a vector sorted by name hash. `list_children` drives the
 * state's walk cursor block by block, starts again when the cursor asks for it, and removes
 * repeats before anything is sorted. The two public listings then filter and sort that vector in
 * place; the sort is stable, so chain order decides between equal keys. The caller's vector is
 * filled as the walk goes, so after an error it may hold part of a listing.
 */
#include "vossel/diff/child_listing.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "vossel/state/child_collections.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::diff {

namespace {

using state::StateResult;

// The children in chain order, each once. The walk's cursor checks every
// child as the state's child walks do; children that lie in the block at
// hand are taken under one read lock of it (the cursor reads only atomics).
asio::awaitable<StateResult<void>> list_children(state::State& state, const state::StoreAccess& access,
                                                 state::NodeId folder, bool leave_out_marked,
                                                 std::vector<ListedChild>& out) {
  out.clear();
  if (folder == state::INVALID_NODE) co_return StateResult<void>{};
  auto opened = co_await state::open_child_record_walk(state, access, folder);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  state::ChildWalk& walk = *opened;
  // Each round does one of three things: it restarts the chain, asks the cursor whether the
  // chain's end is final, or takes the children that lie in one block.
  for (;;) {
    if (walk.restart_pending) {
      walk.restart_pending = false;
      const auto first = state::node_cursor_reload(walk.cursor);
      walk.has_next = first.has_value();
      walk.next = first.value_or(state::INVALID_NODE);
    }
    if (!walk.has_next) {
      // The end of the chain is not yet the end of the walk: unless the cursor confirms it, the
      // chain is read again from a reloaded first child.
      auto end = state::node_cursor_next(walk.cursor);
      if (!end) co_return std::unexpected(std::move(end).error());
      if (*end == state::CursorEnd::End) break;
      walk.restart_pending = true;
      continue;
    }
    const std::uint32_t index = state::block_index_of(walk.next);
    if (!walk.cached || walk.cached_index != index) {
      // Awaited while no block lock is held; the block is kept for as long as the next child lies
      // in it.
      auto block = co_await state::get_state_node_block(state, access, index);
      if (!block) co_return std::unexpected(std::move(block).error());
      walk.cached = std::move(*block);
      walk.cached_index = index;
    }
    std::optional<state::StateErrorSet> failed;
    {
      // Nothing in this scope may suspend: the coroutine could resume on another thread, which
      // must not release a lock it did not take. Errors are therefore carried out in `failed`.
      std::shared_lock guard(walk.cached->lock);
      while (walk.has_next && state::block_index_of(walk.next) == index) {
        const state::NodeId id = walk.next;
        const state::Node node = walk.cached->content.image.node(state::slot_of(id));
        auto step = state::node_cursor_step(walk.cursor, id, node.flags, node.parent);
        if (!step) {
          failed.emplace(std::move(step).error());
          break;
        }
        // The child at hand is not listed and its sibling link is not followed; the outer loop
        // reloads the start.
        if (*step == state::CursorStep::Restarted) {
          walk.restart_pending = true;
          break;
        }
        // Advance before the two `continue` lines below, or a skipped child would be visited
        // forever.
        walk.has_next = !state::is_no_node(node.sibling);
        walk.next = node.sibling;
        if (*step == state::CursorStep::Skip) continue;
        if (leave_out_marked && (node.ext_flags & kMarkedExtFlag)) continue;
        out.push_back(ListedChild{id, node});
      }
    }
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  if (walk.cursor.disturbed) {
    // A restarted walk may have met a child twice: keep its last sighting,
    // as the state's own listings do.
    std::vector<state::ChildEntry> entries;
    entries.reserve(out.size());
    // The index into `out` goes above the five low bits, so child 3 is stored as 96, and
    // `position()` gives it back afterwards.
    for (std::size_t i = 0; i < out.size(); ++i)
      entries.push_back(state::ChildEntry{out[i].node.name_hash, out[i].id, static_cast<std::uint32_t>(i) << 5});
    state::keep_last_seen_child_entries(entries);
    std::vector<ListedChild> kept;
    kept.reserve(entries.size());
    for (const auto& e : entries) kept.push_back(out[e.position()]);
    out = std::move(kept);
  }
  co_return StateResult<void>{};
}

// Both bits must be set; a node with only one of them counts as live.
bool staged_delete(const state::Node& n) {
  return (n.flags & state::node_flags::StagedDelete) == state::node_flags::StagedDelete;
}

}  // namespace

namespace {

// Sorts through an index and then moves each record once, following the
// permutation's cycles in place.
template <class Less>
void sort_listing(std::vector<ListedChild>& children, Less less) {
  // Kept per thread so that its capacity is reused from one folder to the next.
  thread_local std::vector<std::uint32_t> order;  // no suspension inside: the thread stays
  order.resize(children.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return less(children[a], children[b]); });
  // Position k receives the record at order[k].
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    ListedChild held = children[i];
    std::uint32_t k = i;
    while (order[k] != i) {
      const std::uint32_t from = order[k];
      children[k] = children[from];
      order[k] = k;
      k = from;
    }
    children[k] = held;
    order[k] = k;
  }
}

}  // namespace

asio::awaitable<StateResult<void>> list_children_sorted(state::State& state, const state::StoreAccess& access,
                                                       state::NodeId folder, bool leave_out_marked,
                                                       std::vector<ListedChild>& out) {
  auto listed = co_await list_children(state, access, folder, leave_out_marked, out);
  if (!listed) co_return listed;
  sort_listing(out, [](const ListedChild& a, const ListedChild& b) { return a.node.name_hash < b.node.name_hash; });
  co_return listed;
}

asio::awaitable<StateResult<void>> list_children_sorted_staged_last(state::State& state,
                                                                   const state::StoreAccess& access,
                                                                   state::NodeId folder, bool with_staged_deletes,
                                                                   std::vector<ListedChild>& out) {
  auto listed = co_await list_children(state, access, folder, false, out);
  if (!listed) co_return listed;
  // Dropping them first keeps the others in chain order, and the hash alone is then enough to sort
  // by.
  if (!with_staged_deletes) {
    std::erase_if(out, [](const ListedChild& c) { return staged_delete(c.node); });
    sort_listing(out, [](const ListedChild& a, const ListedChild& b) { return a.node.name_hash < b.node.name_hash; });
    co_return listed;
  }
  sort_listing(out, [](const ListedChild& a, const ListedChild& b) {
    if (a.node.name_hash != b.node.name_hash) return a.node.name_hash < b.node.name_hash;
    // Two children of the same kind compare equal and stay in chain order: a staged delete, then
    // live A and live B under one hash, become A, B, staged delete.
    return !staged_delete(a.node) && staged_delete(b.node);
  });
  co_return listed;
}

}  // namespace vossel::diff
