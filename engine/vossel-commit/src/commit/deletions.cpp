/*
 * Applies a commit's staged deletions to the staged tree and records them in the delta under the
 * node ids of the tree the commit is built on. commit_deletions drives the step: it takes both
 * item lists, refuses unresolved conflicts, builds a DeletionMap from the base, discards the
 * deleted nodes and then frees the slots that are left. The map has to be complete before the
 * first discard, because building it can read records and paths from the staged tree. Nodes that
 * the map gives no counterpart are deleted without a delta entry.
 */
#include "vossel/commit/deletions.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/counterparts.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using error_set::CommitError;
using state::NodeId;

constexpr const char* kDeletionBaseUnreadable = "Failed reading the tree the commit was built on";
constexpr const char* kDeletionSelfParentUnreadable = "Failed reading the self parent's tree";
constexpr const char* kDeletedNodeUnreadable = "Failed reading a deleted node";
constexpr const char* kCounterpartUnreadable = "Failed reading a deleted node's counterpart";
constexpr const char* kDeletedNodesDiscardFailed = "Failed discarding nodes staged for delete";

// A conflict that carries the resolved mark as well no longer blocks the commit.
bool is_unresolved_conflict(std::uint16_t flags) {
  return holds_all_flags(flags, state::node_flags::StagedMergeConflict) &&
         !holds_all_flags(flags, state::node_flags::StagedMergeResolved);
}

// File, link or directory, in that order of precedence.
int deleted_node_kind(std::uint16_t flags) {
  if (flags & state::node_flags::File) return 1;
  if (flags & state::node_flags::Link) return 2;
  return 0;
}

}  // namespace

// Lookup does a binary search, so the entries must be sorted by node. The sort is stable, so of
// two entries for one node the one given first wins.
DeletionMap::DeletionMap(bool has_base, std::vector<Entry> entries) : has_base_(has_base), entries_(std::move(entries)) {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.node < b.node; });
}

// An entry overrides the default, even when it says there is no counterpart. With a base and the
// single entry 7 without counterpart, 7 gives nothing and 8 gives 8; without a base, 8 gives
// nothing as well.
std::optional<NodeId> DeletionMap::lookup(NodeId node) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), node,
                             [](const Entry& e, NodeId n) { return e.node < n; });
  if (it != entries_.end() && it->node == node) return it->counterpart;
  if (has_base_) return node;
  return std::nullopt;
}

// Node ids are taken to be the same in the base tree, so only the exceptions are stored: touched
// nodes for which the base holds no live node of that kind. An unmarked node costs no read.
asio::awaitable<CommitResult<DeletionMap>> map_deleted_to_reference(const state::StoreAccess& access,
                                                                    const state::Hash32& base_id,
                                                                    std::span<const DeletionItem> deleted,
                                                                    std::span<const DeletionItem> below) {
  auto base = error_set::add_context<CommitError>(co_await state::open_state_header(access, base_id),
                                                  kDeletionBaseUnreadable);
  if (!base) co_return std::unexpected(std::move(base).error());
  auto tree = error_set::add_context<CommitError>(co_await state::load_state_tree_header(**base, access),
                                                  kDeletionBaseUnreadable);
  if (!tree) co_return std::unexpected(std::move(tree).error());

  std::vector<NodeId> unknown;
  for (auto list : {deleted, below}) {
    for (const DeletionItem& item : list) {
      // A node that carries neither mark was not touched since the base tree
      // was made: it is the base tree's node.
      if ((item.second & (state::node_flags::Dirty | state::node_flags::Staged)) == 0 || item.first == state::ROOT_NODE)
        continue;
      // The base tree's block count goes along because a node added since then may lie in a block
      // the base does not have.
      auto live = error_set::add_context<CommitError>(
          co_await state::holds_live_node_of_kind(**base, access, tree->block_count, item.first, item.second),
          kDeletionBaseUnreadable);
      if (!live) co_return std::unexpected(std::move(live).error());
      if (!*live) unknown.push_back(item.first);
    }
  }
  std::sort(unknown.begin(), unknown.end());
  std::vector<DeletionMap::Entry> entries;
  entries.reserve(unknown.size());
  // An entry without counterpart is what stops lookup from falling back to the node's own id.
  for (NodeId id : unknown) entries.push_back({id, std::nullopt});
  co_return DeletionMap(true, std::move(entries));
}

// Ids need not agree between the staged tree and the self parent, so each item is searched for and
// gets an entry of its own, found or not. The fallback to the same id therefore never applies to
// the items listed here.
asio::awaitable<CommitResult<DeletionMap>> map_deleted_to_self_parent(const state::StoreAccess& access,
                                                                      state::State& staged,
                                                                      const state::Hash32& self_parent,
                                                                      std::span<const DeletionItem> deleted,
                                                                      std::span<const DeletionItem> below) {
  auto parent = error_set::add_context<CommitError>(co_await state::open_state_header(access, self_parent),
                                                    kDeletionSelfParentUnreadable);
  if (!parent) co_return std::unexpected(std::move(parent).error());
  auto tree = error_set::add_context<CommitError>(co_await state::load_state_tree_header(**parent, access),
                                                  kDeletionSelfParentUnreadable);
  if (!tree) co_return std::unexpected(std::move(tree).error());

  std::vector<DeletionMap::Entry> entries;
  entries.reserve(deleted.size() + below.size());
  for (auto list : {deleted, below}) {
    for (const DeletionItem& item : list) {
      auto record = error_set::add_context<CommitError>(co_await state::read_state_node(staged, access, item.first),
                                                        kDeletedNodeUnreadable);
      if (!record) co_return std::unexpected(std::move(record).error());
      auto found = error_set::add_context<CommitError>(
          co_await find_node_counterpart(access, staged, item.first, **parent, tree->block_count),
          kCounterpartUnreadable);
      if (!found) co_return std::unexpected(std::move(found).error());
      std::optional<NodeId> counterpart;
      if (*found) {
        auto there = error_set::add_context<CommitError>(co_await state::read_state_node(**parent, access, **found),
                                                         kCounterpartUnreadable);
        if (!there) co_return std::unexpected(std::move(there).error());
        // A path can hold another kind of node in the parent. If a deleted file (kind 1) matches a
        // directory (kind 0) there, the counterpart stays empty and no deletion is recorded
        // against that directory.
        if (deleted_node_kind(there->flags) == deleted_node_kind(record->flags)) counterpart = *found;
      }
      entries.push_back({item.first, counterpart});
    }
  }
  co_return DeletionMap(true, std::move(entries));
}

// Blocks are all cached before the first slot is freed, so a failed block read returns with none
// of these slots freed.
asio::awaitable<CommitResult<state::FreedTotals>> free_discarded_slots(const state::StoreAccess& access,
                                                                       state::State& staged,
                                                                       const std::vector<NodeId>& ids) {
  state::SweepBlockCache cache;
  for (NodeId id : ids) {
    auto cached = error_set::add_context<CommitError>(
        co_await state::cache_sweep_block(cache, staged, access, state::block_index_of(id)), kDeletedNodesDiscardFailed);
    if (!cached) co_return std::unexpected(std::move(cached).error());
  }
  co_return error_set::add_context<CommitError>(co_await state::free_detached_slots(staged, cache, ids),
                                                kDeletedNodesDiscardFailed);
}

// The inputs are taken by value and so live in the coroutine's frame, which keeps the references
// below valid across each suspension.
asio::awaitable<CommitResult<void>> commit_deletions(DeletionStepInputs inputs) {
  const state::StoreAccess& access = inputs.access;
  state::State& staged = inputs.staged;
  const CommitBase& base = inputs.base;
  DeltaBuffer& delta = inputs.delta;
  const std::vector<DeletionItem> deleted_items = inputs.deleted.take();
  // With nothing deleted the step ends here, and the list of nodes below is not taken.
  if (deleted_items.empty()) co_return CommitResult<void>{};
  const std::vector<DeletionItem> below_items = inputs.below_deleted.take();
  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
             "Committing deletions of " + std::to_string(deleted_items.size()) + " nodes and " +
                 std::to_string(below_items.size()) + " below them");

  // Deleting a folder must not silently settle a conflict inside it.
  for (const DeletionItem& item : below_items) {
    // This check comes before any discard, so a refused commit has not changed the staged tree in
    // this step.
    if (!is_unresolved_conflict(item.second)) continue;
    auto path = co_await state::get_state_node_path(staged, access, item.first);
    // If the path cannot be read, the conflict is still reported, with an empty path.
    co_return std::unexpected(CommitError::make(error_set::Conflict{path.value_or(std::string{})}));
  }

  DeletionMap map;
  if (base.mode != CommitBaseMode::NoBase) {
    // Two statements, not one conditional expression: GCC 12 mishandles
    // `co_await` in the arms of `?:`.
    CommitResult<DeletionMap> built;
    if (base.mode == CommitBaseMode::SelfParent)
      built = co_await map_deleted_to_self_parent(access, staged, base.id, deleted_items, below_items);
    else
      built = co_await map_deleted_to_reference(access, base.id, deleted_items, below_items);
    if (!built) co_return std::unexpected(std::move(built).error());
    map = std::move(*built);

    // The lock is taken after the last suspension in this block and released at its end, so it is
    // never held while the coroutine waits. Holding it once for the whole loop is why the locked
    // form of the append is used.
    std::unique_lock guard(delta.lock);
    // This is an upper bound: three items reserve room for three entries, though those without a
    // counterpart write none.
    delta.bytes.reserve(delta.bytes.size() + below_items.size() * kDeltaEntrySize);
    for (const DeletionItem& item : below_items)
      if (auto id = map.lookup(item.first)) append_delta_entry_locked(delta.bytes, *id, item.second);
  }

  std::vector<NodeId> to_free;
  state::SharedNodeBlock block;
  std::uint32_t block_index = state::INVALID_NODE;
  for (const DeletionItem& item : deleted_items) {
    // The last block is kept while neighbouring items share it. Items in blocks 5, 5 and 7 fetch
    // two blocks; the order 5, 7, 5 would fetch three.
    if (!block || block_index != state::block_index_of(item.first)) {
      auto got = error_set::add_context<CommitError>(
          co_await state::get_state_node_block(staged, access, state::block_index_of(item.first)),
          kDeletedNodeUnreadable);
      if (!got) co_return std::unexpected(std::move(got).error());
      block = std::move(*got);
      block_index = state::block_index_of(item.first);
    }
    // The record is copied before the discard, because its flags are needed afterwards for the
    // delta entry.
    const state::Node record = state::copy_node_record(*block, state::slot_of(item.first));
    // A node that is already discarded gets no second discard, no delta entry and no place in the
    // list of slots to free.
    if (record.is_discarded()) continue;
    // Files and links are freed by the discard itself; a directory is only
    // detached, and its slot is freed below with those of its subtree.
    if (record.is_directory()) to_free.push_back(item.first);
    auto discarded = error_set::add_context<CommitError>(
        co_await state::discard_state_node(staged, access, item.first, state::DiscardOptions{}), kDeletedNodesDiscardFailed);
    if (!discarded) co_return std::unexpected(std::move(discarded).error());
    // The entry is added only once the discard has succeeded, and under the base tree's id instead
    // of the staged one.
    if (auto id = map.lookup(item.first)) append_delta_entry(delta, *id, record.flags);
  }

  // The nodes below deleted directories are unreachable once those are
  // detached; nothing else would free their slots.
  for (const DeletionItem& item : below_items) to_free.push_back(item.first);
  std::sort(to_free.begin(), to_free.end());
  // A directory can be listed both as deleted and as below another one, and its slot must be freed
  // and counted once. Sorting first puts equal ids side by side: 9, 4, 9 becomes 4, 9.
  to_free.erase(std::unique(to_free.begin(), to_free.end()), to_free.end());
  auto counted = co_await free_discarded_slots(access, staged, to_free);
  if (!counted) co_return std::unexpected(std::move(counted).error());
  // The totals are added only after the whole list was freed without error. Relaxed order is
  // enough, as each addition is atomic and nothing else is published through these counters.
  inputs.progress.freed_file_nodes.fetch_add(counted->files, std::memory_order_relaxed);
  inputs.progress.freed_other_nodes.fetch_add(counted->others, std::memory_order_relaxed);
  co_return CommitResult<void>{};
}

}  // namespace vossel::commit
