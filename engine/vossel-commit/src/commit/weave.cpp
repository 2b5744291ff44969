/*
 * Writes into the file metadata of a state's nodes which parent revision last changed them, with
 * one slot for the base parent and one for a merged parent. weave_branch_history runs the branch
 * pass first, matching nodes by id or by counterpart, and then the merge passes, which match by
 * path. That order matters, because writing a branch slot also empties the merge slot. Record
 * changes go through one helper that locks the block, marks it dirty and queues it. At the end the
 * state's revision number is set from its parents.
 */
#include "vossel/commit/weave.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/counterparts.hpp"
#include "vossel/commit/delta_block.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using state::DeltaEntry;
using state::NodeFileMetadata;
using state::NodeId;
using state::StateResult;

// Indices into the arrays of a metadata record: the history from the base parent and that from the
// second parent.
constexpr int kBranch = 0;
constexpr int kMerge = 1;

// In a delta entry `first` holds the action and `second` the change flags.
bool is_delete(const DeltaEntry& e) { return e.first == state::change_action::Delete; }
bool is_merge(const DeltaEntry& e) { return (e.second & state::change_flags::Merge) != 0; }

void log_info(const std::string& message) { VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, message); }

bool call_holds_output() {
  const auto context = storage::try_current_execution_context();
  // Without a current context the output counts as not held, so the closing message is logged.
  return context && context->output_held;
}

// Changes one record under the block's write lock and queues the block.
template <class Change>
void change_record(state::State& state, const state::SharedFileMetadataBlock& block, std::uint32_t index,
                   std::uint32_t slot, Change&& change) {
  {
    // Read, change and write-back share one exclusive lock; otherwise two writers to the same
    // block could undo each other's records. `change` runs under it and must not lock the block
    // again.
    std::unique_lock guard(block->lock);
    NodeFileMetadata record = block->image.record(slot);
    change(record);
    block->image.set_record(slot, record);
    // Set under the same lock as the record, so that a reader holding it sees record, flag and
    // counter agree.
    block->dirty = true;
    ++block->change_counter;
  }
  // Called after the scope above has ended, so the block is no longer locked when it is queued.
  state::queue_dirty_file_metadata_block(state, block, index);
}

// A record of a state that is only read: a block that was never stored
// holds no metadata.
asio::awaitable<StateResult<NodeFileMetadata>> copy_record(state::State& state, const state::StoreAccess& access,
                                                           NodeId node) {
  // This lookup may give a null block without an error. The writers use get_file_metadata_block
  // instead, because they need a block to write to.
  auto block = co_await state::fetch_file_metadata_block(state, access, state::block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  if (!*block) co_return NodeFileMetadata{};
  co_return state::read_node_file_metadata(**block, state::slot_of(node));
}

asio::awaitable<StateResult<std::vector<DeltaEntry>>> delta_entries(state::State& state,
                                                                    const state::StoreAccess& access,
                                                                    const char* failure) {
  auto bytes = co_await state::read_delta_block(state, access);
  if (!bytes) co_return std::unexpected(std::move(bytes).error().context(failure));
  co_return decode_delta_block(*bytes).entries;
}

asio::awaitable<StateResult<state::SharedState>> open_parent(const state::StoreAccess& access,
                                                            const state::Hash32& id) {
  auto opened = co_await state::open_state_header(access, id);
  if (!opened)
    co_return std::unexpected(std::move(opened).error().context("Failed deserializing parent state " +
                                                                state::hex_lower(id) + " when weaving history"));
  co_return std::move(*opened);
}

constexpr const char* kParentDeltaFailed = "Failed deserializing parent state delta block when weaving history";
constexpr const char* kMetadataBlockFailed = "Failed deserializing file metadata block";

// A record change in the node's block of `state`, loaded or created.
asio::awaitable<StateResult<void>> change_node_record(state::State& state, const state::StoreAccess& access,
                                                      NodeId node, std::function<void(NodeFileMetadata&)> change) {
  const std::uint32_t index = state::block_index_of(node);
  auto block = co_await state::get_file_metadata_block(state, access, index);
  if (!block) co_return std::unexpected(std::move(block).error().context(kMetadataBlockFailed));
  // `change` runs only here, after a suspension, so whatever it captures by reference must live
  // until the caller's co_await is done.
  change_record(state, *block, index, state::slot_of(node), change);
  co_return StateResult<void>{};
}

// Branch pass, node ids taken as they are. Gives the records written.
asio::awaitable<StateResult<std::uint32_t>> weave_by_id(const state::StoreAccess& access, state::State& state,
                                                        const state::Hash32& parent_id,
                                                        std::span<const DeltaEntry> entries) {
  std::uint32_t stored = 0;
  for (const auto& entry : entries) {
    if (is_delete(entry)) continue;
    // Block and slot both come from the parent's node id, so this pass fits only where a node has
    // the same id in parent and child.
    const std::uint32_t index = state::block_index_of(entry.node);
    auto block = co_await state::get_file_metadata_block(state, access, index);
    if (!block) co_return std::unexpected(std::move(block).error().context(kMetadataBlockFailed));
    write_branch_history_slot(state, *block, index, state::slot_of(entry.node), parent_id, entry);
    ++stored;
  }
  co_return stored;
}

// First merge pass: the state's own merged nodes take the merge history of
// the node at their path in the other parent.
asio::awaitable<StateResult<void>> copy_merge_history(const state::StoreAccess& access, state::State& state,
                                                      state::State& other) {
  auto own = co_await delta_entries(state, access, kParentDeltaFailed);
  if (!own) co_return std::unexpected(std::move(own).error());
  for (const auto& entry : *own) {
    // Only nodes that this state changed by a merge, and still has, take over history.
    if (!is_merge(entry) || is_delete(entry)) continue;
    auto path = co_await state::get_state_node_path(state, access, entry.node);
    if (!path) co_return std::unexpected(std::move(path).error().context("Failed constructing node path when weaving history"));
    auto found = co_await find_current_node_at_path(access, other, *path);
    // A failed lookup and a path the other parent does not have are treated alike: the merge slot
    // stays as it is.
    if (!found || !*found) continue;
    auto theirs = co_await copy_record(other, access, **found);
    if (!theirs) co_return std::unexpected(std::move(theirs).error().context(kMetadataBlockFailed));
    // Named: g++ 12 can destroy a std::function built inside co_await twice.
    std::function<void(NodeFileMetadata&)> take_theirs = [&](NodeFileMetadata& r) {
      // The copy goes crosswise: what the other parent has in its branch slot becomes the merge
      // slot here. Its own merge slot is not carried over.
      r.revision[kMerge] = theirs->revision[kBranch];
      r.node[kMerge] = theirs->node[kBranch];
      r.action[kMerge] = theirs->action[kBranch];
      // Flags are added to those already in the slot, where weave_other_parent replaces them.
      r.flags[kMerge] = static_cast<std::uint16_t>(r.flags[kMerge] | theirs->flags[kBranch] | state::change_flags::Merge);
    };
    auto changed = co_await change_node_record(state, access, entry.node, std::move(take_theirs));
    if (!changed) co_return changed;
  }
  co_return StateResult<void>{};
}

// Second merge pass: the other parent's changes land in the merge slots of
// the nodes at the same paths here. Gives the records written.
asio::awaitable<StateResult<std::uint32_t>> weave_other_parent(const state::StoreAccess& access, state::State& state,
                                                               state::State& other, const state::Hash32& other_id) {
  auto entries = co_await delta_entries(other, access, kParentDeltaFailed);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  log_info("Weaving " + std::to_string(entries->size()) + " delta entries");
  std::uint32_t stored = 0;
  for (const auto& entry : *entries) {
    if (is_delete(entry)) continue;
    auto path = co_await state::get_state_node_path(other, access, entry.node);
    // Entries are passed over from here on rather than failing the weave: without a path, a node
    // here or a block, the entry is skipped and not counted.
    if (!path) continue;
    auto found = co_await find_current_node_at_path(access, state, *path);
    if (!found || !*found) {
      log_info("Ignore weaving history for path that does not exist in current state: " + *path);
      continue;
    }
    // The node in this state picks the record to change; the id stored in it is still the one from
    // the other parent.
    const NodeId node = **found;
    const std::uint32_t index = state::block_index_of(node);
    auto block = co_await state::get_file_metadata_block(state, access, index);
    if (!block) continue;
    change_record(state, *block, index, state::slot_of(node), [&](NodeFileMetadata& r) {
      // Runs after copy_merge_history, so a node that both touch ends with the other parent's own
      // change, not with the older history that parent had stored.
      r.revision[kMerge] = other_id;
      r.node[kMerge] = entry.node;
      r.action[kMerge] = entry.first;
      r.flags[kMerge] = static_cast<std::uint16_t>(entry.second | state::change_flags::Merge);
    });
    ++stored;
  }
  co_return stored;
}

}  // namespace

// Starts the record's history afresh: the branch slot is filled and the merge slot emptied.
// Anything meant for the merge slot has to be written after this call.
void write_branch_history_slot(state::State& state, const state::SharedFileMetadataBlock& block,
                               std::uint32_t block_index, std::uint32_t slot, const state::Hash32& revision,
                               const DeltaEntry& entry) {
  change_record(state, block, block_index, slot, [&](NodeFileMetadata& r) {
    r.revision[kBranch] = revision;
    r.node[kBranch] = entry.node;
    r.action[kBranch] = entry.first;
    r.flags[kBranch] = entry.second;
    r.revision[kMerge] = {};
    r.node[kMerge] = 0;
    r.action[kMerge] = 0;
    r.flags[kMerge] = 0;
  });
}

void set_state_revision_number(state::State& state, std::uint64_t number) {
  state.update_header([&](state::StateHeader& h) {
    // Leaves early on an equal number, so that the header is not marked dirty without a change.
    if (h.revision_number == number) return;
    h.revision_number = number;
    h.flags |= state::kStateFlagDirty;
  });
}

// A failed lookup gives an empty string and its error is dropped.
asio::awaitable<std::string> node_path_or_empty(const state::StoreAccess& access, state::State& state, NodeId node) {
  auto path = co_await state::get_state_node_path(state, access, node);
  co_return path ? std::move(*path) : std::string();
}

// For a parent whose node ids may differ from this state's: nodes are matched by counterpart in
// both directions. The merged nodes of this state first take the parent's branch slot, then the
// parent's own changes are written. The count adds up both passes, so a node written by both
// counts twice.
asio::awaitable<StateResult<std::uint32_t>> weave_branch_history_by_counterparts(
    const state::StoreAccess& access, state::State& state, state::State& parent, const state::Hash32& parent_id,
    std::span<const DeltaEntry> parent_entries) {
  auto tree = co_await state::load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error().context("Failed reading tree when weaving history"));
  auto parent_tree = co_await state::load_state_tree_header(parent, access);
  if (!parent_tree)
    co_return std::unexpected(std::move(parent_tree).error().context("Failed reading parent tree when weaving history"));
  auto own = co_await delta_entries(state, access, "Failed deserializing state delta block when weaving history");
  if (!own) co_return std::unexpected(std::move(own).error());

  std::uint32_t count = 0;
  for (const auto& entry : *own) {
    if (!is_merge(entry) || is_delete(entry)) continue;
    // Each search is given the block count of the tree it looks in: the parent's here, this
    // state's in the second pass.
    auto found = co_await find_node_counterpart(access, state, entry.node, parent, parent_tree->block_count);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (!*found) continue;
    auto theirs = co_await copy_record(parent, access, **found);
    if (!theirs) co_return std::unexpected(std::move(theirs).error().context("Failed deserializing parent file metadata block"));
    std::function<void(NodeFileMetadata&)> take_parent = [&](NodeFileMetadata& r) {
      // Only the branch slot is replaced; unlike write_branch_history_slot, this leaves the merge
      // slot alone.
      r.revision[kBranch] = theirs->revision[kBranch];
      r.node[kBranch] = theirs->node[kBranch];
      r.action[kBranch] = theirs->action[kBranch];
      r.flags[kBranch] = theirs->flags[kBranch];
    };
    auto changed = co_await change_node_record(state, access, entry.node, std::move(take_parent));
    if (!changed) co_return std::unexpected(std::move(changed).error());
    ++count;
  }
  // After the first pass: a node both passes write keeps this one's values.
  for (const auto& entry : parent_entries) {
    if (is_delete(entry)) continue;
    auto found = co_await find_node_counterpart(access, parent, entry.node, state, tree->block_count);
    if (!found) co_return std::unexpected(std::move(found).error());
    // No counterpart means that this state has no such node to carry the history, which is not an
    // error.
    if (!*found) continue;
    const std::uint32_t index = state::block_index_of(**found);
    auto block = co_await state::get_file_metadata_block(state, access, index);
    if (!block) co_return std::unexpected(std::move(block).error().context(kMetadataBlockFailed));
    // The record is chosen by the counterpart's id, while the entry written into it keeps the
    // parent's node id.
    write_branch_history_slot(state, *block, index, state::slot_of(**found), parent_id, entry);
    ++count;
  }
  co_return count;
}

asio::awaitable<StateResult<void>> weave_branch_history(const state::StoreAccess& access, state::State& state,
                                                        WeaveOptions options) {
  // A copy, so both parent hashes stay the same while the passes below change the state.
  const state::StateHeader header = state.header();
  std::uint32_t stored = 0;
  std::uint64_t highest = 0;

  // A zero hash stands for no parent, and the pass is skipped.
  if (!state::is_zero_hash(header.base_state)) {
    log_info("Weave branch history");
    auto parent = co_await open_parent(access, header.base_state);
    if (!parent) co_return std::unexpected(std::move(parent).error());
    highest = std::max(highest, (*parent)->header().revision_number);
    auto entries = co_await delta_entries(**parent, access, kParentDeltaFailed);
    if (!entries) co_return std::unexpected(std::move(entries).error());
    log_info("Weaving " + std::to_string(entries->size()) + " delta entries");
    // Two statements, not `?:` around `co_await`: g++ 12 mis-destroys the
    // operands' temporaries in that form.
    StateResult<std::uint32_t> written{0u};
    // `self_parent` chooses matching by counterpart; otherwise the ids in the parent's delta are
    // used directly.
    if (options.self_parent) {
      written = co_await weave_branch_history_by_counterparts(access, state, **parent, header.base_state, *entries);
    } else {
      written = co_await weave_by_id(access, state, header.base_state, *entries);
    }
    if (!written) co_return std::unexpected(std::move(written).error());
    stored += *written;
  }

  // Has to follow the branch pass, which empties the merge slot of each record it writes.
  if (!state::is_zero_hash(header.second_state)) {
    log_info("Weave merge history");
    auto other = co_await open_parent(access, header.second_state);
    if (!other) co_return std::unexpected(std::move(other).error());
    highest = std::max(highest, (*other)->header().revision_number);
    // Its writes are not added to `stored`; only those of the next pass are.
    if (auto copied = co_await copy_merge_history(access, state, **other); !copied)
      co_return std::unexpected(std::move(copied).error());
    auto written = co_await weave_other_parent(access, state, **other, header.second_state);
    if (!written) co_return std::unexpected(std::move(written).error());
    stored += *written;
  }

  if (stored != 0 && !call_holds_output())
    VOSSEL_LOG(base::kLogWarn, kCommitLogTarget, "Stored history for " + std::to_string(stored) + " nodes");
  // One above the highest parent: parents numbered 7 and 9 give 10, and a state with no parent
  // gets 1. The number is set even when no record was written.
  set_state_revision_number(state, highest + 1);
  co_return StateResult<void>{};
}

}  // namespace vossel::commit
