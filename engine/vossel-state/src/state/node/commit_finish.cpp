/*
 * Finishes a commit: checks the staged state, stores it and returns the hash of the stored
 * revision. `commit_sweep_and_store_state` drives the sequence, with two optional hooks called
 * along the way, and the order matters because later steps read what earlier ones put into the
 * state. An error ends the sequence at once and goes back to the caller. The helpers store the
 * commit metadata, record its hash in the header and turn write progress into engine events.
 */
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// The limit itself is allowed: 1,048,576 bytes are stored, 1,048,577 are refused.
inline constexpr std::size_t kMetadataLimit = 1'048'576;
// Header flag bits whose meaning the identical-tree check does not know.
inline constexpr std::uint32_t kSkipIdenticalCheckFlags = 0x1C;

}  // namespace

std::shared_ptr<WriteTracker> WriteTracker::with_event_progress() {
  return std::make_shared<WriteTracker>([](const std::array<std::uint8_t, 16>& value, std::uint32_t count) {
    storage::CommitWriteProgressEvent event{value, count};
    storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::CommitWriteProgress, event));
  });
}

// Empty metadata is not an error: nothing is stored and the all-zero hash stands for "none". The
// size is checked before the store is touched.
asio::awaitable<StateResult<Hash32>> poll_write_metadata(const StoreAccess& access,
                                                         std::span<const std::uint8_t> metadata) {
  if (metadata.empty()) co_return Hash32{};
  if (metadata.size() > kMetadataLimit)
    co_return std::unexpected(StateErrorSet::make(error_set::Oversized{
        "metadata size " + std::to_string(metadata.size()) + " exceeds " + std::to_string(kMetadataLimit) +
        " byte limit; store large values as separate blobs and reference them via hash"}));
  auto stored = co_await store_state_record(access, metadata);
  if (!stored) co_return std::unexpected(std::move(stored).error().context("writing metadata"));
  co_return *stored;
}

// Both fields change inside one `update_header` call, so the new hash is not set apart from the
// mark that the header has changed. An all-zero hash is written too and replaces an earlier one.
void write_locked_record_id(State& state, const Hash32& address) {
  state.update_header([&](StateHeader& h) {
    h.revision_metadata = address;
    h.flags |= kStateFlagDirty;
  });
}

asio::awaitable<StateResult<Hash32>> commit_sweep_and_store_state(CommitOperation& op) {
  // Reset first, so that a refusal from an earlier run on the same `op` cannot be taken for one
  // from this run.
  op.refused_identical_tree = false;
  State& state = *op.new_state;
  const StoreAccess& access = *op.access;
  // A parked node carries a name only the commit made up; it must never
  // become part of a revision.
  auto parked = co_await find_parked_nodes(state, access);
  if (!parked) co_return std::unexpected(std::move(parked).error());
  if (!parked->empty()) {
    const NodeId first = parked->front();
    co_return std::unexpected(internal_error("Commit refused: node " + std::to_string(first) +
                                             " is still parked as " + returning_temp_name(first)));
  }

  // Runs before the tree headers are loaded, so the comparison below is made on the tree as this
  // hook leaves it. An unset hook is skipped.
  if (op.fragment_files_and_rehash_tree)
    if (auto prepared = co_await op.fragment_files_and_rehash_tree(op); !prepared)
      co_return std::unexpected(std::move(prepared).error());

  auto metadata = co_await poll_write_metadata(access, op.metadata);
  if (!metadata) co_return std::unexpected(std::move(metadata).error().context("Failed to write commit metadata"));
  write_locked_record_id(state, *metadata);

  auto new_tree = co_await load_state_tree_header(state, access);
  if (!new_tree) co_return std::unexpected(std::move(new_tree).error().context("Failed to read revision tree data"));
  auto current_tree = co_await load_state_tree_header(*op.current_state, access);
  if (!current_tree)
    co_return std::unexpected(std::move(current_tree).error().context("Failed to read revision tree data"));

  // One set bit of the mask is enough to skip the comparison: header flags 0x08 skip it, 0x03 do
  // not.
  if ((state.header().flags & kSkipIdenticalCheckFlags) == 0 &&
      new_tree->reserved_address == current_tree->reserved_address) {
    if (!op.force) {
      Hash32 new_address, current_address;
      {
        // Each address is copied in a scope of its own, so the two table locks are never held
        // together and need no order between them.
        std::shared_lock table(state.table_lock);
        new_address = state.table.address;
      }
      {
        std::shared_lock table(op.current_state->table_lock);
        current_address = op.current_state->table.address;
      }
      VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
                 "Staged tree " + hex_lower(new_tree->reserved_address) + " in revision " + hex_lower(new_address) +
                     " is identical to current tree " + hex_lower(current_tree->reserved_address) + " in revision " +
                     hex_lower(current_address));
      // `NodeNotFound` can also come from other steps; this flag is how the caller tells that the
      // commit was refused because nothing differs.
      op.refused_identical_tree = true;
      co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    }
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Force commit of identical merkle tree");
  }

  if (op.weave_branch_history)
    if (auto woven = co_await op.weave_branch_history(op); !woven) co_return std::unexpected(std::move(woven).error());

  // Keeps only the dirty bit and clears the other flags. This has to follow the identical-tree
  // check, which reads the flags as they were before. Dropping a merge link changes the header, so
  // that case sets the dirty bit itself.
  state.update_header([](StateHeader& h) {
    h.flags &= kStateFlagDirty;
    if (!is_zero_hash(h.link_merge_state)) {
      h.link_merge_state = Hash32{};
      h.flags |= kStateFlagDirty;
    }
  });

  // Sweeping comes before storing, so that the slots it frees are already free in the state that
  // is written.
  if (auto swept = co_await sweep_detached_nodes(state, access); !swept)
    co_return std::unexpected(std::move(swept).error().context("Failed to free the detached slots"));
  auto stored = co_await store_state(state, access);
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize revision state"));
  co_return *stored;
}

}  // namespace vossel::state
