/*
 * Commits the staged files that a walk sends through a channel, with one task per file and a
 * bounded number of tasks at a time. Each task reads its node, checks it for conflicts, stores the
 * working file's content unless the node's own values stand, and then either clears the staging
 * marks or adds a delta entry and rewrites the node. The tasks share the context: its progress
 * counters, delta buffer and modified-time records. The first error stops the intake, but tasks
 * already started are awaited before it is returned.
 */
#include "vossel/commit/fragment.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/scan/uuid_v7.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/util/conflict_markers.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using state::Node;
using state::NodeId;
using Result = CommitResult<void>;

constexpr const char* kProviderLogTarget = "vossel_revision::fs::filesystem_provider";

std::string text_of(const state::PathValue& path) { return std::string(path::path_ref_as_str(path)); }

// An address is a 32-byte content hash followed by an identifier. The two are tested apart,
// because a node can have one without the other.
bool zero_hash(const state::NodeAddress& address) {
  return std::all_of(address.begin(), address.begin() + 32, [](std::uint8_t b) { return b == 0; });
}

bool zero_identifier(const state::NodeAddress& address) {
  return std::all_of(address.begin() + 32, address.end(), [](std::uint8_t b) { return b == 0; });
}

// What a file is committed with.
struct NewFileValues {
  state::NodeAddress address{};
  std::uint64_t size = 0;
  // Just the execute bit, 0 or 1, not a full file mode.
  std::uint16_t mode_bit = 0;
};

void count_changed_file(CommitProgress& progress, std::uint16_t flags, std::uint64_t size) {
  using namespace state::node_flags;
  // Relaxed is enough: each counter is a sum of its own, and no other data is published through
  // it.
  constexpr auto relaxed = std::memory_order_relaxed;
  progress.committed_files.fetch_add(1, relaxed);
  // Without `detailed` only the total above is kept.
  if (!progress.detailed) return;
  // The first match wins, so each file lands in one group: one staged as both add and copy counts
  // as added. A file with none of the three flags, such as a merged one, counts as modified.
  if (holds_all_flags(flags, StagedAdd)) {
    progress.added_files.fetch_add(1, relaxed);
  } else if (holds_all_flags(flags, StagedMove)) {
    progress.moved_files.fetch_add(1, relaxed);
  } else if (holds_all_flags(flags, StagedCopy)) {
    progress.copied_files.fetch_add(1, relaxed);
  } else {
    progress.modified_files.fetch_add(1, relaxed);
  }
  progress.changed_bytes.fetch_add(size, relaxed);
}

// Writes the committed values into node `id`: every staged and dirty bit
// and the stamp go, a file loses its child link.
asio::awaitable<Result> rewrite_committed_node(state::State& staged, const state::StoreAccess& access, NodeId id,
                                               const NewFileValues& values) {
  const std::uint32_t index = state::block_index_of(id);
  auto block = with_commit_context(co_await state::get_state_node_block(staged, access, index), kFailedDeserializingBlock);
  if (!block) co_return std::unexpected(std::move(block).error());
  bool changed = false;
  {
    // Taken after the block is loaded and released before it is queued, so it is not held across a
    // co_await.
    std::unique_lock guard((*block)->lock);
    auto& content = (*block)->content;
    Node node = content.image.node(state::slot_of(id));
    // Checked again under the lock on the node as it is now. A discarded node, or one that is
    // neither file nor link, is left alone and the call still succeeds.
    if (!node.is_discarded() && (node.is_file() || node.is_link())) {
      // Keeps the lowest three flag bits: 0x405 becomes 0x5.
      node.flags &= 0x7;
      node.ext_flags = 0;
      node.address = values.address;
      node.size = values.size;
      node.mode = values.mode_bit;
      if (node.is_file()) node.child = 0;
      // `node` is a copy, so the changes reach the block only through this call.
      content.image.set_node(state::slot_of(id), node);
      content.touch();
      changed = true;
    }
  }
  if (changed) state::queue_dirty_node_block(staged, *block, index);
  co_return Result{};
}

// Needs either a placement with its own `into` or a context with an operation. store_working_file,
// which calls it, has already refused a context without an operation.
void queue_file_time(const FragmentContext& context, const state::PathValue& path, std::uint64_t time) {
  if (!context.records) {
    working_copy::queue_modified_time_record(context.operation->modified_time_records,
                                         working_copy::ModifiedTimeKeyForm{context.access->repository_id}, path, time);
    return;
  }
  const ModifiedTimePlacement& placed = *context.records;
  // The placement's own target comes before the context's operation, so nested files can have
  // their times gathered elsewhere.
  working_copy::ModifiedTimeRecords& records = (placed.into ? placed.into : context.operation)->modified_time_records;
  if (placed.prefix.is_root()) {
    working_copy::queue_modified_time_record(records, placed.key_form, path, time);
    return;
  }
  // The key is the path below the placement's prefix: prefix "libs/a" and path "src/x.c" are
  // recorded as "libs/a/src/x.c".
  const state::PathValue shown =
      path::new_shared_path_pair(path::vossel_path_join_child(placed.prefix, path::path_ref_as_str(path)));
  working_copy::queue_modified_time_record(records, placed.key_form, shown, time);
}

// Reads the working file at `path` and stores its content; fills `values`.
// Gives the metadata the provider reported, for the execute-bit step.
asio::awaitable<CommitResult<working_copy::PathMetadata>> store_working_file(const FragmentContext& context,
                                                                        const state::PathValue& path, const Node& node,
                                                                        NewFileValues& values) {
  if (!context.operation)
    co_return std::unexpected(CommitError::internal("no working copy to read " + text_of(path) + " from"));
  state::NodeAddress address = node.address;
  // A new identifier is made only for a node that has none. A file that was committed before keeps
  // its own, so the identifier stays the same while the content hash changes.
  if (zero_identifier(address)) {
    const auto identity = scan::new_uuid_v7();
    std::copy(identity.begin(), identity.end(), address.begin() + 32);
  }
  auto metadata = error_set::add_context_with<CommitError>(
      working_copy::provider_path_metadata_now(*context.operation, path),
      [&] { return "Failed to get metadata for file " + text_of(path); });
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  // The metadata call reports a missing file as a kind, not as an error, so it has to be turned
  // into one here.
  if (metadata->kind == working_copy::PathKind::Absent)
    co_return std::unexpected(CommitError::make(error_set::FileNotFound{text_of(path)}));
  // The time read before the content: a later edit changes it, so the record
  // never vouches for content other than what is stored, but for an edit in
  // the same clock tick, which keeps it. The owner stores the records once
  // the revision stands, only those older than its clock read before this.
  if (!context.suppress_side_effects && metadata->kind == working_copy::PathKind::File)
    queue_file_time(context, path, metadata->modified_ms);

  // The native provider knows no stored address for a working file: its
  // content is named by where it lies.
  auto file = error_set::add_context_with<CommitError>(
      working_copy::provider_place_path(*context.operation, path),
      [&] { return "naming the content of " + text_of(path); });
  if (!file) co_return std::unexpected(std::move(file).error());

  storage::Id16 identity{};
  std::copy(address.begin() + 32, address.end(), identity.begin());
  write::StoreContext store;
  store.target.store = context.access->store;
  store.target.partition = context.access->repository_id;
  store.target.session = context.access->connection;
  store.target.tracker = context.tracker;
  auto written = error_set::add_context_with<CommitError>(
      co_await write_file_content(std::move(*file), identity, std::move(store)),
      [&] { return "Failed writing file " + text_of(path) + " to immutable store"; });
  if (!written) co_return std::unexpected(std::move(written).error());
  // The committed address comes from what the store returned, hash and tail, and not from the
  // local `address`, which only supplied the identifier.
  std::copy(written->address.hash.begin(), written->address.hash.end(), values.address.begin());
  std::copy(written->address.tail.begin(), written->address.tail.end(), values.address.begin() + 32);
  values.size = written->size;
  context.progress->written_bytes.fetch_add(written->size, std::memory_order_relaxed);
  if (context.progress->detailed) context.progress->detailed_written_files.fetch_add(1, std::memory_order_relaxed);

  switch (metadata->executable) {
    case working_copy::Executable::Yes:
      values.mode_bit = 1;
      break;
    case working_copy::Executable::No:
      values.mode_bit = 0;
      break;
    case working_copy::Executable::Undetermined:
      // The provider cannot tell, so the node's bit stands: a file with mode 1 stays executable
      // instead of losing the bit.
      values.mode_bit = node.mode & 1;
      break;
  }
  co_return *metadata;
}

asio::awaitable<Result> commit_file(const FragmentContext& context, const NodeChannelItem& item) {
  using namespace state::node_flags;
  state::State& staged = *item.state;
  const state::StoreAccess& access = *context.access;
  auto read = with_commit_context(co_await state::read_state_node(staged, access, item.node), kFailedDeserializingBlock);
  if (!read) co_return std::unexpected(std::move(read).error());
  // A snapshot: the decisions below use these flags even after the node in the block has been
  // rewritten.
  const Node node = *read;

  // A merged file whose path the filter holds back is not in the working
  // copy; the merge gave it its content. Nor is a file outside the folder
  // the working copy shows.
  bool filter_decided = item.outside;
  // The node's values can stand in for the working file only if they name content. Size 10 with a
  // zero hash names none, so such a file is read from the working copy; size 0 with a zero hash is
  // simply empty and qualifies.
  if (!filter_decided && holds_all_flags(node.flags, StagedMerge) && !(node.size != 0 && zero_hash(node.address)))
    filter_decided = state::evaluate_node_path_filter(*context.filter, item.path, false, false,
                                                      state::filter_mode::Both)
                         .held_back;

  if (holds_all_flags(node.flags, StagedMergeConflict)) {
    // The node's own marks are checked first, then the file's text. Side files are removed only
    // after both checks pass, so a refused commit leaves them for whoever resolves the conflict.
    if (auto ok = check_unresolved_conflict(node.flags, item.path); !ok) co_return ok;
    if (!filter_decided && context.operation) {
      auto clean = error_set::add_context_with<CommitError>(
          co_await check_file_for_conflict_markers(context.operation, item.path),
          [&] { return "checking " + text_of(item.path) + " for conflict markers"; });
      if (!clean) co_return std::unexpected(std::move(clean).error());
      if (!*clean) co_return std::unexpected(CommitError::make(error_set::Conflict{text_of(item.path)}));
    }
    if (!context.suppress_side_effects && context.operation && !item.outside)
      co_await remove_merge_side_files(context.operation, item.path);
  }

  // Starts from the node's own values. If the working file is not read they stay as they are, and
  // `same` below is true.
  NewFileValues values{node.address, node.size, static_cast<std::uint16_t>(node.mode & 1)};
  // Set only when the working file was read; without it the execute-bit step at the end is
  // skipped.
  std::optional<working_copy::PathMetadata> metadata;
  if (!filter_decided) {
    auto stored = co_await store_working_file(context, item.path, node, values);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    metadata = *stored;
  }

  const bool same = values.mode_bit == (node.mode & 1) && values.size == node.size && values.address == node.address;
  // Wide enough for the merge bit (0x400): a file the merge took whole from
  // the other side already holds its bytes, yet without its delta entry its
  // history would pass over the merge.
  const std::uint16_t low = node.flags & 0x7FF;
  const bool added_or_moved =
      holds_all_flags(low, StagedMerge) || holds_all_flags(low, StagedCopy) || holds_all_flags(low, StagedAdd) || holds_all_flags(low, StagedMove);
  // A file staged as modified whose bytes, size and mode equal the node's has nothing to record:
  // its marks are cleared, with no delta entry and no count. An add, move, copy or merge is
  // recorded even with equal content, because the action itself is the change.
  if (same && !added_or_moved) {
    if ((node.flags & Staged) != 0) {
      auto block = with_commit_context(co_await state::get_state_node_block(staged, access, state::block_index_of(item.node)),
                                kFailedDeserializingBlock);
      if (!block) co_return std::unexpected(std::move(block).error());
      state::clear_node_status_bits(staged, *block, item.node, state::ClearMarks::All);
    }
  } else {
    count_changed_file(*context.progress, node.flags, values.size);
    // Uses the flags from the snapshot. The rewrite below strips the staged bits, and from
    // stripped flags delta_action_of would give Keep.
    append_delta_entry(*context.delta, item.node, node.flags);
    if (auto rewritten = co_await rewrite_committed_node(staged, access, item.node, values); !rewritten)
      co_return rewritten;
  }

  // Comes last, once the node holds the committed mode, and passes on the metadata read earlier
  // instead of asking the provider again.
  if (metadata) {
    auto set = error_set::add_context<CommitError>(
        co_await working_copy::provider_set_executable(context.operation, item.path, values.mode_bit != 0, *metadata),
        "setting the execute bits of a committed file");
    if (!set) co_return set;
  }
  co_return Result{};
}

}  // namespace

std::size_t default_file_task_limit() { return write::file_read_limit_count(); }

// True means the file may be committed, false that markers are still present. An unreadable or
// missing file also gives true; only a failure to place the path is an error.
asio::awaitable<CommitResult<bool>> check_file_for_conflict_markers(
    std::shared_ptr<working_copy::FilesystemOperation> operation, state::PathValue path) {
  auto file = working_copy::provider_place_path(*operation, path);
  if (!file) co_return std::unexpected(CommitError(std::move(file).error()));
  auto scanned = co_await util::scan_file_for_conflict_markers(std::move(*file));
  // A file the scan cannot read holds no markers anyone could resolve: it is
  // committed; a missing one is reported where its content is taken.
  if (!scanned || *scanned == util::ConflictMarkerScan::FileMissing) {
    // A missing file is a successful scan with its own result and so carries no error; ENOENT is
    // supplied to give the log line a cause.
    const io::IoError cause = scanned ? io::IoError::from_errno(ENOENT) : scanned.error();
    VOSSEL_LOG(base::kLogInfo, kProviderLogTarget, "Conflict check cannot read " + text_of(path) + ": " + cause.display());
    co_return true;
  }
  co_return *scanned != util::ConflictMarkerScan::MarkersPresent;
}

// Takes both arguments by value: commit_file only refers to them, so this coroutine's frame has to
// keep them alive until it ends.
asio::awaitable<CommitResult<void>> commit_staged_file(std::shared_ptr<const FragmentContext> context,
                                                       NodeChannelItem item) {
  auto committed = co_await commit_file(*context, item);
  // Counted on failure too: this is the number of files dealt with, while committed_files counts
  // those recorded as changed.
  context->progress->finished_files.fetch_add(1);
  co_return committed;
}

asio::awaitable<CommitResult<void>> fragment_staged_files(std::shared_ptr<const FragmentContext> context,
                                                          storage::ChannelReceiver<NodeChannelItem> receiver) {
  state::TaskGroup<Result> tasks(co_await asio::this_coro::executor);
  // A limit of 0 runs as 1, and one above kUnfinishedTaskLimit is cut to it.
  const std::size_t limit = std::clamp<std::size_t>(context->task_limit, 1, kUnfinishedTaskLimit);
  std::optional<CommitError> first_error;
  // Keeps the first error and drops later ones. An outcome without a value means the task itself
  // failed; one holding an error means the file could not be committed.
  auto collect = [&](state::TaskGroup<Result>::Outcome outcome) {
    if (first_error) return;
    if (!outcome) {
      first_error.emplace(recursion_task_failed());
    } else if (!*outcome) {
      first_error.emplace(std::move(*outcome).error());
    }
  };
  for (;;) {
    while (auto outcome = tasks.try_next()) collect(std::move(*outcome));
    // Makes room before the next item is received: with a limit of 4 and 4 tasks running, it waits
    // until one ends. Items not yet taken stay in the channel.
    while (tasks.outstanding() >= limit) {
      auto outcome = co_await tasks.next();
      if (!outcome) break;
      collect(std::move(*outcome));
    }
    // Checked before receiving, so no new file is started once an error is known.
    if (first_error) break;
    auto item = co_await receiver.receive();
    // No item means the channel has ended, which is the normal way out.
    if (!item) break;
    tasks.spawn(commit_staged_file(context, std::move(*item)));
  }
  // No further file is taken: a walk still sending learns it at once
  // instead of waiting for room.
  receiver.close_and_discard();
  while (auto outcome = co_await tasks.next()) collect(std::move(*outcome));
  // Returned only after all tasks have been collected, so none still appends to the delta buffer
  // or changes a node once the caller goes on.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return Result{};
}

}  // namespace vossel::commit
