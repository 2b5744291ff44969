/*
 * Lists a repository's branches as a stream of events instead of a returned collection. The first
 * pass walks the name claims and emits an entry for each distinct branch it can read; the optional
 * second pass walks the metadata records and emits those branches that the first did not see. Both
 * run their reads as concurrent tasks through ListPass and share the seen ids and an entry counter
 * in BranchListShared. The first pass must be finished before the second starts, or a named branch
 * could be listed as archived too.
 */
#include "vossel/branch/branch_list.hpp"

#include <mutex>
#include <optional>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::branch {

namespace {

// The first id byte picks the shard: with 16 shards, an id that starts with 0x25 (37) lands in
// shard 5.
std::size_t shard_of(const BranchId& id, std::size_t shards) { return id[0] % shards; }

void emit_list_event(std::uint32_t kind, std::any payload) {
  storage::emit_engine_event(storage::EngineEvent{kind, std::move(payload)});
}

// The fields every entry reads from the blob; only "name" is required: a
// block without "creator" lists with an empty one.
BranchResult<BranchListEntry> entry_from_block(MetadataView block) {
  // Head, id, is_current and archived are left to the callers, as the two passes get them from
  // different places.
  BranchListEntry entry;
  auto name = read_branch_name(block);
  if (!name) return std::unexpected(std::move(name).error());
  // Copied into strings because the entry is moved into an event and must outlive the block.
  entry.name = std::string(*name);
  entry.category = std::string(read_branch_category(block).value_or(std::string_view()));
  entry.stack = to_list_stack_items(read_branch_parent_metadata(block));
  entry.creator = std::string(read_branch_creator(block).value_or(std::string_view()));
  entry.created = read_branch_created_time(block);
  return entry;
}

// Runs the tasks of one pass; every task is awaited. A task that fails, or
// ends without a result, leaves its branch out and the pass goes on: one
// unreadable branch must not hide the others.
class ListPass {
 public:
  explicit ListPass(asio::any_io_executor executor) : tasks_(std::move(executor)) {}
  asio::awaitable<void> add(asio::awaitable<BranchResult<void>> task) {
    // The task is spawned first and then waited for, which bounds a pass: the 64th outstanding
    // task makes the caller take one outcome before it may add more.
    tasks_.spawn(std::move(task));
    while (tasks_.outstanding() >= 64) take(*co_await tasks_.next());
  }
  // Drains until no task is left. A pass has to end here before its count is read or its end event
  // goes out.
  asio::awaitable<void> finish() {
    while (auto outcome = co_await tasks_.next()) take(std::move(*outcome));
  }

 private:
  // There are two layers to check: the outer one is empty when the task gave no result, the inner
  // one holds the branch's own error.
  static void take(state::TaskGroup<BranchResult<void>>::Outcome outcome) {
    if (!outcome)
      VOSSEL_LOG(base::kLogDebug, kBranchLogTarget, "A branch listing task ended without a result");
    else if (!*outcome)
      VOSSEL_LOG(base::kLogDebug, kBranchLogTarget, "Leaving a branch out of the listing: " + outcome->error().display());
  }
  state::TaskGroup<BranchResult<void>> tasks_;
};

}  // namespace

// Writers take only their shard's lock exclusively, so tasks that insert ids of different shards
// don't wait for each other.
void SeenBranches::insert(const BranchId& id) {
  Shard& shard = shards_[shard_of(id, kShards)];
  std::unique_lock lock(shard.lock);
  shard.ids.insert(id);
}

// A shared lock is enough for reading, so lookups in one shard can run side by side.
bool SeenBranches::contains(const BranchId& id) const {
  const Shard& shard = shards_[shard_of(id, kShards)];
  std::shared_lock lock(shard.lock);
  return shard.ids.contains(id);
}

std::vector<BranchListStackItem> to_list_stack_items(std::span<const BranchPoint> stack) {
  std::vector<BranchListStackItem> out;
  out.reserve(stack.size());
  for (const auto& point : stack) out.push_back({point.branch, point.revision});
  return out;
}

// One task of the first pass. The ids and `shared` come by value, since the task may run on after
// the loop step that made it; `repository` is a reference and must outlive the pass.
asio::awaitable<BranchResult<void>> list_named_branch_entry(const RepositoryHandle& repository, BranchId branch,
                                                            BranchId current, bool second_pass,
                                                            std::shared_ptr<BranchListShared> shared) {
  // Marked before the first read that can fail. A named branch whose metadata is unreadable is
  // then left out of both passes instead of showing up as archived.
  if (second_pass) shared->seen.insert(branch);
  auto address = co_await load_branch_record_with_remote_fallback(repository, branch, kBranchMetadataRecord);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto block = co_await load_branch_metadata_blob(repository, address->value);
  if (!block) co_return std::unexpected(std::move(block).error());
  auto entry = entry_from_block(*block);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  // The head only adds to the entry; a branch without one is still listed.
  auto head = co_await load_branch_record(repository, kBranchHeadRecord, branch);
  entry->head = head.value_or(Hash32{});
  entry->id = branch;
  entry->is_current = branch == current;
  emit_list_event(kBranchListEntryEvent, std::any(std::move(*entry)));
  // Relaxed order will do: this is a bare count, read after the pass has awaited its tasks.
  shared->entries.fetch_add(1, std::memory_order_relaxed);
  co_return BranchResult<void>{};
}

// One task of the second pass. It starts from a block address, not from an id, so the id has to
// come out of the block itself.
asio::awaitable<BranchResult<void>> list_archived_branch_entry(const RepositoryHandle& repository,
                                                               Hash32 address,
                                                               std::shared_ptr<BranchListShared> shared) {
  auto block = co_await load_branch_metadata_blob(repository, address);
  if (!block) co_return std::unexpected(std::move(block).error());
  auto id_value = find_metadata_value(*block, kMetaId);
  // A block without an id can't be matched against the seen ones; it is passed over without an
  // error.
  if (!id_value) co_return BranchResult<void>{};
  BranchId id{};
  if (id_value->size() >= id.size()) std::copy_n(id_value->begin(), id.size(), id.begin());
  // The first pass has listed this branch, or tried to, under its name.
  if (shared->seen.contains(id)) co_return BranchResult<void>{};
  auto entry = entry_from_block(*block);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  entry->id = id;
  entry->archived = true;
  emit_list_event(kBranchListEntryEvent, std::any(std::move(*entry)));
  shared->entries.fetch_add(1, std::memory_order_relaxed);
  co_return BranchResult<void>{};
}

// For callers that already know the current branch: the id is wrapped in a loader that returns it,
// and the overload below does the work.
asio::awaitable<BranchResult<void>> list_local_branches(const RepositoryHandle& repository, const BranchId& current,
                                                        bool include_archived) {
  const BranchId known = current;
  CurrentBranchLoader loader = [known]() -> asio::awaitable<BranchResult<BranchId>> { co_return known; };
  co_return co_await list_local_branches(repository, loader, include_archived);
}

asio::awaitable<BranchResult<void>> list_local_branches(const RepositoryHandle& repository,
                                                        const CurrentBranchLoader& load_current,
                                                        bool include_archived) {
  auto shared = std::make_shared<BranchListShared>();
  const auto executor = co_await asio::this_coro::executor;

  emit_list_event(kBranchListStartEvent, std::any(BranchListStartEvent{}));
  // Runs after the start event, so when the loader fails a start event has gone out with no end
  // event behind it.
  auto loaded = co_await load_current();
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  const BranchId current = *loaded;
  auto claims = co_await repository.mutable_store->list(repository.id, static_cast<std::uint32_t>(MutableKeyKind::BranchId));
  if (!claims) co_return std::unexpected(BranchError(std::move(claims).error()).context("Failed to list branches from store"));
  ListPass first(executor);
  // Several names can claim the same branch; this set lets only the first of them start a task.
  std::set<BranchId> claimed;
  while (auto item = co_await claims->receive()) {
    if (!*item) {
      // The listing ended short: the pass started so far still ends before the failure is reported.
      co_await first.finish();
      co_return std::unexpected(BranchError(std::move(*item).error()).context("Failed to list branches from store"));
    }
    BranchId id{};
    std::copy_n((*item)->value.begin(), id.size(), id.begin());
    // A zero value is a claim that was cleared and names no branch.
    if (id == BranchId{} || !claimed.insert(id).second) continue;
    // `include_archived` doubles as `second_pass`: ids are only remembered when a second pass will
    // ask for them.
    co_await first.add(list_named_branch_entry(repository, id, current, include_archived, shared));
  }
  co_await first.finish();
  emit_list_event(kBranchListEndEvent, std::any(BranchListPassEvent{false, shared->entries.load()}));
  if (!include_archived) co_return BranchResult<void>{};

  // The counter starts again, so the second end event counts the archived entries alone.
  shared->entries.store(0);
  emit_list_event(kBranchListStartEvent, std::any(BranchListStartEvent{}));
  auto records =
      co_await repository.mutable_store->list(repository.id, static_cast<std::uint32_t>(MutableKeyKind::BranchMetadata));
  if (!records)
    co_return std::unexpected(BranchError(std::move(records).error()).context("Failed to list branch metadata from store"));
  ListPass second(executor);
  while (auto item = co_await records->receive()) {
    if (!*item) {
      co_await second.finish();
      co_return std::unexpected(
          BranchError(std::move(*item).error()).context("Failed to list branch metadata from store"));
    }
    Hash32 address{};
    std::copy((*item)->value.begin(), (*item)->value.end(), address.begin());
    // A zero address marks a deleted record, with no block to load.
    if (address == Hash32{}) continue;
    co_await second.add(list_archived_branch_entry(repository, address, shared));
  }
  co_await second.finish();
  emit_list_event(kBranchListEndEvent, std::any(BranchListPassEvent{false, shared->entries.load()}));
  co_return BranchResult<void>{};
}

}  // namespace vossel::branch
