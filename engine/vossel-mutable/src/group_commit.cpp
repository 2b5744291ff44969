/*
 * Commits the changed buckets of a mutable group to disk, after growing the group in memory when a
 * dirty bucket exceeds the entry limit. A new bucket count reaches the disk through ".new" files,
 * level.pending, renames and the level marker, in that order, so a stopped commit can be rolled
 * forward. When the level on disk already fits, dirty buckets are written one by one, either at
 * once or staged as temp files that are published or dropped later. A background writer writes
 * them after a delay. All of these paths hold the group's commit lock while they write.
 */
#include "vossel/mutable_store/group_commit.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/io/io_driver.hpp"
#include "io_job.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/store/group_layout.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::mutable_store {

namespace fs = std::filesystem;

namespace {

// The bucket count the group must fan out to before its first `count`
// buckets are committed: `count` itself unless a dirty bucket outgrew the
// group's entry limit.
asio::awaitable<std::expected<std::uint64_t, StoreError>> fan_out_target(MutableGroup& group, std::uint32_t count) {
  std::uint64_t largest = 0;
  for (std::uint32_t b = 0; b < count; ++b) {
    auto* slot = group.existing_slot(b);
    // Clean buckets are passed over, so one that is over the limit does not start a fan-out by
    // itself.
    if (slot == nullptr || group.dirty[b].load() == 0) continue;
    auto read = co_await slot->lock.lock_shared();
    if (!read) co_return std::unexpected(index::message_error("group commit cancelled"));
    largest = std::max<std::uint64_t>(largest, slot->bucket.table.items.length());
  }
  // A bucket exactly at the limit still fits: with a limit of 100, a largest of 100 keeps `count`,
  // while 101 asks for more buckets.
  if (largest <= group.entry_limit) co_return count;
  co_return choose_fan_out_bucket_count(count, largest, group.entry_limit);
}

constexpr std::string_view kGroupCommitTarget = "vossel_storage::local::mutable_store";

// Mutex and hook are function statics made at first use, so they do not depend on the order in
// which globals are initialised.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
CommitFaultHook& hook_slot() {
  static CommitFaultHook h;
  return h;
}

// The hook runs with the mutex held, so it must not call set_commit_fault_hook itself. With no
// hook set, the commit goes on.
bool fault_at(std::uint8_t g, index::CommitStep step) {
  std::lock_guard hold(hook_mutex());
  return hook_slot() && hook_slot()(g, step);
}

StoreError stopped(index::CommitStep step) {
  return index::message_error("commit stopped before step " + std::to_string(static_cast<int>(step)));
}

// No level, no pending level, and fewer than 256 buckets: nothing of the
// group is on disk.
bool has_nothing_on_disk(const MutableGroup& group) {
  // A group of 256 buckets goes without a marker, so a level of 0 would not prove that it has no
  // files.
  return group.level_marker.load() == 0 && group.pending_level.load() == 0 && group.bucket_count.load() < 256;
}

// The staged level protocol for a group whose bucket count differs from its
// marker. Runs under the commit lock.
asio::awaitable<Result> commit_new_level(MutableGroup& group, bool durable, bool in_place) {
  const fs::path dir = *group.directory;
  const auto cur = group.bucket_count.load();
  const auto disk = group.level_marker.load();
  auto made = co_await make_group_folder(group);
  if (!made)
    co_return std::unexpected(index::io_store_error(made.error(), "Failed to create group directory for fan-out commit"));
  if (fault_at(group.number, index::CommitStep::WriteNewFiles)) co_return std::unexpected(stopped(index::CommitStep::WriteNewFiles));
  std::optional<StoreError> first;
  std::vector<std::uint32_t> written;
  // Until "level.pending" names the new level the ".new" files do not count,
  // and the next commit removes those it does not write again: every bucket
  // written here is marked again before an early return.
  auto unwritten = [&](StoreError error) {
    for (auto b : written) group.dirty[b].store(1, std::memory_order_release);
    return std::unexpected(std::move(error));
  };
  for (std::uint32_t b = 0; b < cur; ++b) {
    // Buckets of the old level are written even when clean: their files still hold entries that
    // moved away, and fan_out_group leaves an emptied bucket unmarked. Going from 4 to 16 buckets,
    // 0 to 3 are written in any case, 4 to 15 only if dirty.
    if (!(b < disk || group.dirty[b].load() != 0)) continue;
    auto& slot = group.slot(b);
    if (fault_at(group.number, index::CommitStep::LockBucket)) co_return unwritten(stopped(index::CommitStep::LockBucket));
    // Both locks last to the end of this pass: this one keeps the table steady, the file lock
    // keeps loaders and other writers out.
    auto read = co_await slot.lock.lock_shared();
    if (!read) co_return unwritten(index::message_error("bucket write cancelled"));
    auto file = co_await slot.file_lock.lock();
    if (!file) co_return unwritten(index::message_error("bucket write cancelled"));
    if (!slot.bucket.loaded.load()) {
      // Its file belongs to the old layout; writing it empty would lose entries.
      if (!first) first = index::message_error("bucket " + index::hex_byte(static_cast<std::uint8_t>(b)) +
                                               " of a level change is not loaded");
      continue;
    }
    // If the write fails, write_mutable_store_bucket sets the flag again, so `written` needs to
    // hold just the successes.
    group.dirty[b].store(0);
    const fs::path target = fs::path(index::new_bucket_path(dir, b));
    auto r = co_await write_mutable_store_bucket(group, b, slot.bucket, target, durable, in_place);
    if (r)
      written.push_back(b);
    else if (!first)
      first = std::move(r.error());
  }
  // The loop goes on after a failed bucket, but the switch does not: level.pending must not name a
  // level that lacks one of its buckets.
  if (first) co_return unwritten(std::move(*first));
  // Nothing to rename, so the marker alone records the new count.
  if (written.empty()) {
    auto marker = co_await index::write_level_marker(dir, static_cast<std::uint32_t>(cur));
    if (!marker)
      co_return std::unexpected(index::with_context(std::move(marker.error()), "Failed to write level marker for empty group"));
    group.level_marker.store(cur);
    co_return Result();
  }
  // Leftovers of an earlier stopped commit have to go before level.pending exists, since from then
  // on ".new" files count as current data.
  index::BucketSet keep{};
  for (auto b : written) keep[b] = true;
  auto cleaned = co_await index::remove_stale_group_files(dir, keep);
  if (!cleaned)
    co_return unwritten(index::with_context(std::move(cleaned.error()), "Failed to remove stale files from the group directory"));
  if (fault_at(group.number, index::CommitStep::WritePending)) co_return unwritten(stopped(index::CommitStep::WritePending));
  auto pending = co_await index::write_level_pending(dir, static_cast<std::uint32_t>(cur));
  if (!pending) co_return unwritten(index::with_context(std::move(pending.error()), "Failed to write level.pending"));
  // From here on an early return marks nothing dirty: the ".new" files hold the data, and with
  // pending_level set the next commit finishes the change through roll_forward_pending_level.
  group.pending_level.store(cur);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // The first rename has its own step, so a hook can stop the commit before any file has moved
    // or midway.
    const auto step = i == 0 ? index::CommitStep::RenameNewFiles : index::CommitStep::RenameOne;
    if (fault_at(group.number, step)) co_return std::unexpected(stopped(step));
    const auto b = written[i];
    fs::path from = index::new_bucket_path(dir, b);
    fs::path to = dir / index::bucket_file_name(b);
    auto moved = co_await io::io_driver_rename(io::default_io_driver(), std::move(from), std::move(to));
    // The other renames are still tried. The return after the loop leaves level.pending in place
    // for the roll-forward.
    if (!moved && !first)
      first = index::io_store_error(moved.error(), "Failed to rename .new bucket file during fan-out commit");
  }
  if (first) co_return std::unexpected(std::move(*first));
  if (fault_at(group.number, index::CommitStep::WriteLevel)) co_return std::unexpected(stopped(index::CommitStep::WriteLevel));
  // The marker comes before the deletion of level.pending. The other way round, a stop between the
  // two would leave the old level beside bucket files of the new one.
  auto marker = co_await index::write_level_marker(dir, static_cast<std::uint32_t>(cur));
  if (!marker) co_return std::unexpected(index::with_context(std::move(marker.error()), "Failed to write level marker"));
  if (fault_at(group.number, index::CommitStep::DeletePending)) co_return std::unexpected(stopped(index::CommitStep::DeletePending));
  auto removed = co_await index::delete_level_pending(dir);
  if (!removed) co_return std::unexpected(index::with_context(std::move(removed.error()), "Failed to delete level.pending"));
  // Changed after both files are done, so an error above leaves pending_level set and the next
  // commit rolls forward.
  group.level_marker.store(cur);
  group.pending_level.store(0);
  co_return Result();
}

}  // namespace

std::uint64_t choose_fan_out_bucket_count(std::uint64_t c, std::uint64_t m, std::uint64_t l) {
  return index::next_bucket_count(c, m, l);
}

void set_commit_fault_hook(CommitFaultHook hook) {
  std::lock_guard hold(hook_mutex());
  hook_slot() = std::move(hook);
}

// Spreads the group's entries over new_count buckets in memory; writing them is left to the
// commit. new_count must not be below the current count, as the locks and lists cover just
// new_count buckets. An error return comes before any entry moves, so count and dirty flags are
// then unchanged.
asio::awaitable<Result> fan_out_group(MutableGroup& group, std::uint64_t new_count, bool fail_on_corrupt) {
  auto fan_out = co_await group.fan_out_lock.lock();
  if (!fan_out) co_return std::unexpected(index::message_error("fan-out cancelled"));
  std::vector<storage::AsyncRwLock::Guard> held;
  held.reserve(new_count);
  // The bucket locks are taken in rising order and held to the end, so whoever locks a bucket does
  // not meet a half-moved group.
  for (std::uint32_t j = 0; j < new_count; ++j) {
    auto g = co_await group.slot(j).lock.lock();
    if (!g) co_return std::unexpected(index::message_error("fan-out cancelled"));
    held.push_back(std::move(*g));
  }
  const auto old_count = group.bucket_count.load();
  // An old bucket that was not loaded would lose its entries when its table is replaced below.
  for (std::uint32_t b = 0; b < old_count; ++b) {
    auto loaded = co_await load_mutable_bucket(group, b, group.slot(b), fail_on_corrupt);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  // The entries are copied out first, because the buckets below old_count are both source and
  // target.
  std::vector<std::vector<base::MutableItem>> lists(new_count);
  for (std::uint32_t b = 0; b < old_count; ++b)
    for (const auto& item : group.slot(b).bucket.table.items)
      lists[bucket_index_for_key(item.first_key, new_count)].push_back(item);
  for (std::uint32_t j = 0; j < new_count; ++j) {
    auto& bucket = group.slot(j).bucket;
    bucket.table = {};
    for (const auto& item : lists[j]) {
      auto at = base::search_mutable_bucket(bucket.table, item.first_key, item.second_key);
      base::put_mutable_bucket(bucket.table, at, item.second_key, item.first_key, item.value);
    }
    // Loaded even when empty: a later load from disk could bring back entries of the old layout.
    bucket.loaded.store(true);
    group.dirty[j].store(lists[j].empty() ? 0 : 1);
  }
  // Changed while the locks are held: a caller waiting in mutable_bucket_for_key then gets its
  // lock, sees another count and picks its bucket again.
  group.bucket_count.store(new_count);
  co_return Result();
}

// Writes the level marker of a group with nothing on disk ahead of its commit. A group in any
// other state is left alone, without an error.
asio::awaitable<Result> write_first_level(MutableGroup& group) {
  if (!group.directory || group.version.load() != static_cast<std::uint32_t>(MutableStoreVersion::LazyFanOut))
    co_return Result();
  auto commit = co_await drain_group_writes(group);
  if (!commit) co_return std::unexpected(index::message_error("group commit cancelled"));
  auto drain_hold = group.drain_lock.try_lock_shared();
  const auto c = group.bucket_count.load();
  if (!has_nothing_on_disk(group) || !group.any_dirty() || c == group.level_marker.load()) co_return Result();
  for (std::uint32_t b = 0; b < c; ++b) {
    auto* slot = group.existing_slot(b);
    if (slot == nullptr || group.dirty[b].load() == 0) continue;
    auto read = co_await slot->lock.lock_shared();
    if (!read) co_return std::unexpected(index::message_error("group commit cancelled"));
    // A marker written now would name a count that the commit is about to replace.
    if (slot->bucket.table.items.length() > group.entry_limit) co_return Result();  // the commit fans out
  }
  auto marked = co_await ensure_group_level_marker(group);
  if (!marked) co_return std::unexpected(index::with_context(std::move(marked.error()), "Failed to write level marker"));
  // Tells the next commit that this marker was written ahead of the first buckets, which
  // level_marker alone does not show.
  group.level_written_ahead.store(true);
  co_return Result();
}

// Brings the disk up to date: finish an old level change, fan out if a bucket is too full, then
// switch levels or write the dirty buckets. The fan-out has to come before any write, since it
// decides the bucket count and which bucket an entry belongs to.
asio::awaitable<Result> commit_mutable_group(MutableGroup& group, bool durable, bool in_place, bool fail_on_corrupt) {
  auto commit = co_await drain_group_writes(group);
  if (!commit) co_return std::unexpected(index::message_error("group commit cancelled"));
  auto drain_hold = group.drain_lock.try_lock_shared();
  if (auto rolled = co_await roll_forward_pending_level(group); !rolled)
    co_return std::unexpected(index::with_context(std::move(rolled.error()), "Failed to roll a failed fan-out commit forward"));
  // Clean buckets alone are not enough to stop here: a level that differs from the count still has
  // to be recorded.
  if (!group.any_dirty() && group.level_marker.load() == group.bucket_count.load()) co_return Result();
  const auto c = group.bucket_count.load();
  if (c < 256) {
    auto target = co_await fan_out_target(group, c);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (*target > c) {
      auto fanned = co_await fan_out_group(group, *target, fail_on_corrupt);
      if (!fanned) co_return std::unexpected(std::move(fanned.error()));
    }
  }
  if (!group.directory) co_return Result();
  // Read and cleared in one step, so the note serves a single commit.
  const bool level_ahead = group.level_written_ahead.exchange(false);
  // Read again, as the fan-out may have raised it.
  const auto cur = group.bucket_count.load();
  // Suppose the marker was written ahead for 1 bucket and the group then grew to 4: the marker is
  // no longer 0, so the full switch runs and not the first-level path.
  if (group.version.load() == static_cast<std::uint32_t>(MutableStoreVersion::LazyFanOut) &&
      cur != group.level_marker.load()) {
    // With no bucket to write, the switch writes the marker alone.
    if (!has_nothing_on_disk(group) || !group.any_dirty())
      co_return co_await commit_new_level(group, durable, in_place);
    // A first level has no old one to keep readable, so it needs no switch:
    // the marker goes first (bucket files without one open as 256 buckets),
    // then each bucket through its ".tmp" file, never in place, so a crash
    // leaves the marker and whole buckets. Two file syncs fewer than the switch.
    auto marked = co_await ensure_group_level_marker(group);
    if (!marked) co_return std::unexpected(index::with_context(std::move(marked.error()), "Failed to write level marker"));
    if (fault_at(group.number, index::CommitStep::FirstBuckets))
      co_return std::unexpected(stopped(index::CommitStep::FirstBuckets));
    in_place = false;
  } else if (level_ahead && cur == group.level_marker.load()) {
    // The same first level, its marker written ahead.
    if (fault_at(group.number, index::CommitStep::FirstBuckets))
      co_return std::unexpected(stopped(index::CommitStep::FirstBuckets));
    in_place = false;
  }
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < cur; ++b) {
    auto* slot = group.existing_slot(b);
    if (slot == nullptr || group.dirty[b].load() == 0) continue;
    auto read = co_await slot->lock.lock_shared();
    if (!read) co_return std::unexpected(index::message_error("group commit cancelled"));
    auto r = co_await write_dirty_bucket(group, b, durable, in_place);
    // A bucket that fails stays dirty and the rest are still written; the first error is the one
    // reported.
    if (!r && !first) first = std::move(r.error());
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Result();
}

// First half of a commit in two parts: writes the dirty buckets to temp files and keeps the locks
// in `out` until publish_staged_group or drop_staged_group. `full` means the group needs
// commit_mutable_group instead. After an error `out` may hold buckets whose dirty flags are
// cleared; dropping it sets them again.
asio::awaitable<Result> stage_mutable_group(MutableGroup& group, StagedGroup& out) {
  out.group = &group;
  auto commit = co_await drain_group_writes(group);
  if (!commit) co_return std::unexpected(index::message_error("group commit cancelled"));
  out.commit.emplace(std::move(*commit));
  out.drain = group.drain_lock.try_lock_shared();
  // The guards are released because commit_mutable_group takes the commit lock itself and would
  // wait for this one.
  auto leave_for_full_commit = [&out] {
    out.full = true;
    out.drain.reset();
    out.commit.reset();
    return Result();
  };
  if (!group.directory) co_return leave_for_full_commit();
  if (group.pending_level.load() != 0) co_return leave_for_full_commit();  // its roll-forward renames
  if (!group.any_dirty() && group.level_marker.load() == group.bucket_count.load()) co_return Result();
  const auto cur = group.bucket_count.load();
  if (cur < 256) {
    auto target = co_await fan_out_target(group, cur);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (*target > cur) co_return leave_for_full_commit();
  }
  const bool level_ahead = group.level_written_ahead.exchange(false);
  if (group.version.load() == static_cast<std::uint32_t>(MutableStoreVersion::LazyFanOut) &&
      cur != group.level_marker.load()) {
    if (!has_nothing_on_disk(group)) {
      // Puts back the note taken above, for the commit that will do the work.
      group.level_written_ahead.store(level_ahead);
      co_return leave_for_full_commit();
    }
    // A first level names no record: it may go to disk ahead of the data.
    auto marked = co_await ensure_group_level_marker(group);
    if (!marked) co_return std::unexpected(index::with_context(std::move(marked.error()), "Failed to write level marker"));
    if (fault_at(group.number, index::CommitStep::FirstBuckets))
      co_return std::unexpected(stopped(index::CommitStep::FirstBuckets));
  } else if (level_ahead && cur == group.level_marker.load()) {
    if (fault_at(group.number, index::CommitStep::FirstBuckets))
      co_return std::unexpected(stopped(index::CommitStep::FirstBuckets));
  }
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < cur; ++b) {
    auto* slot = group.existing_slot(b);
    if (slot == nullptr || group.dirty[b].load() == 0) continue;
    auto read = co_await slot->lock.lock_shared();
    if (!read) co_return std::unexpected(index::message_error("group commit cancelled"));
    auto file = co_await slot->file_lock.lock();
    if (!file) co_return std::unexpected(index::message_error("bucket write cancelled"));
    if (group.dirty[b].exchange(0, std::memory_order_acq_rel) == 0) continue;
    auto made = co_await make_group_folder(group);
    if (!made) {
      group.dirty[b].store(1, std::memory_order_release);
      if (!first) first = index::io_store_error(made.error(), "writing mutable store bucket");
      continue;
    }
    const fs::path path = *group.directory / index::bucket_file_name(b);
    // Durable, not in place and not published: the bucket's own file stays as it was until
    // publish_staged_group renames the temp file.
    auto written = co_await write_mutable_store_bucket(group, b, slot->bucket, path, true, false, false);
    if (!written) {
      if (!first) first = std::move(written.error());
      continue;
    }
    // Has to be the temp name that write_mutable_store_bucket built, as publishing renames from
    // it.
    index::BucketWriteTarget target{path, fs::path(path.native() + ".tmp")};
    // The guards move along with the bucket, so its table cannot change and its file has no other
    // writer until the outcome is known.
    out.buckets.push_back(StagedGroup::Bucket{b, std::move(target), std::move(*read), std::move(*file)});
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Result();
}

namespace {

// Lets go in the reverse order of taking: bucket guards, drain, commit.
void release_staged_group(StagedGroup& staged) {
  staged.buckets.clear();
  staged.drain.reset();
  staged.commit.reset();
}

}  // namespace

asio::awaitable<Result> publish_staged_group(StagedGroup& staged) {
  std::vector<index::BucketWriteTarget> targets;
  targets.reserve(staged.buckets.size());
  for (const auto& bucket : staged.buckets) targets.push_back(bucket.target);
  std::size_t renamed = 0;
  std::optional<StoreError> first;
  if (!targets.empty()) {
    // The job refers to `targets` in this coroutine's frame, which lives on while the job is
    // awaited.
    std::move_only_function<index::PublishedBuckets()> job = [&targets] { return index::publish_bucket_files(targets); };
    auto published = co_await run_pool_job<index::PublishedBuckets>(std::move(job));
    if (!published) {
      first = index::message_error("a bucket publish job ended without a result");
    } else {
      renamed = published->renamed;
      if (published->error) first = index::io_store_error(*published->error, "writing mutable store bucket");
    }
  }
  // The first `renamed` buckets are in place; the others lose their temp file and become dirty
  // again. With 5 staged and 3 renamed, that is indexes 3 and 4. A job without a result leaves
  // `renamed` at 0, so it is all of them.
  for (std::size_t i = renamed; i < staged.buckets.size(); ++i) {
    (void)co_await io::io_driver_remove_file(io::default_io_driver(), *targets[i].temp_path);
    staged.group->dirty[staged.buckets[i].number].store(1, std::memory_order_release);
  }
  release_staged_group(staged);
  if (first) co_return std::unexpected(std::move(*first));
  co_return Result();
}

// Gives up a staging: the buckets become dirty again and their published files were not touched. A
// temp file that cannot be removed is ignored.
asio::awaitable<void> drop_staged_group(StagedGroup& staged) {
  for (const auto& bucket : staged.buckets) {
    (void)co_await io::io_driver_remove_file(io::default_io_driver(), *bucket.target.temp_path);
    staged.group->dirty[bucket.number].store(1, std::memory_order_release);
  }
  release_staged_group(staged);
}

// The weak pointer lets the store go away during the delay; once locked, the strong one keeps it
// alive until the writer ends.
asio::awaitable<void> run_background_writer(std::weak_ptr<LocalMutableStore> weak, std::uint8_t g,
                                            std::uint64_t delay_seconds) {
  const base::CancelToken never;
  co_await base::sleep_for(std::chrono::seconds(delay_seconds), never);
  auto store = weak.lock();
  if (!store) co_return;
  // Cleared before the work starts, so a bucket changed from now on can have a new writer
  // scheduled.
  store->writer_scheduled(g).store(false);
  auto* loaded = store->group_if_loaded(g);
  if (loaded == nullptr) co_return;  // a reload emptied it: nothing to write
  auto& group = *loaded;
  if (!group.any_dirty()) co_return;
  auto current = co_await store->make_current(true, true);
  if (!current) co_return;  // the buckets stay dirty for the next writer or flush
  const std::string name = std::to_string(g);
  // Goes over all slots and not just bucket_count, which may grow while the loop waits for locks.
  for (std::uint32_t h = 0; h < kSlotCount; ++h) {
    if (group.dirty[h].load() == 0) continue;
    auto* slot = group.existing_slot(h);
    if (slot == nullptr) continue;
    // Taken anew for each bucket, so a full commit can run in between; that is why the dirty flag
    // is looked at again below.
    auto commit = co_await drain_group_writes(group);
    if (!commit) co_return;
    if (group.dirty[h].load() == 0) continue;
    // An unfinished level change is completed, and a missing marker written, before a bucket goes
    // to its plain file name, so that the count on disk fits the file.
    if (auto rolled = co_await roll_forward_pending_level(group); !rolled) {
      VOSSEL_LOG(base::kLogError, kGroupCommitTarget,
                 "Failed to roll the fan-out commit of group " + name + " forward: " + index::error_chain_text(rolled.error()));
      co_return;
    }
    if (auto marked = co_await ensure_group_level_marker(group); !marked) {
      VOSSEL_LOG(base::kLogError, kGroupCommitTarget,
                 "Failed to write level marker for group " + name + ": " + index::error_chain_text(marked.error()));
      co_return;
    }
    auto drain = co_await group.drain_lock.lock_shared();
    if (!drain) co_return;
    auto read = co_await slot->lock.lock_shared();
    if (!read) co_return;
    (void)co_await write_dirty_bucket(group, h, false, false);  // a failure leaves the bucket dirty
  }
}

// Reads the stored level of each group below mutable_dir. A missing index folder gives default
// levels and no error, while a failed load of the groups fails the whole call.
asio::awaitable<std::expected<GroupLevels, StoreError>> read_group_levels(fs::path mutable_dir) {
  GroupLevels out;
  const fs::path index_dir = mutable_dir / "index";
  auto exists = co_await storage::store_path_exists(index_dir);
  // Also false when the lookup itself failed, though the groups are still read in that case.
  out.index_existed = exists && *exists;
  // Only a folder known to be missing means no groups: one that cannot even
  // be looked at is read group by group, whose errors then say why.
  if (exists && !*exists) co_return out;
  // The groups open side by side, as the immutable store's do: one after
  // another, 256 groups cost 256 round trips to the I/O pool in a row.
  auto results = co_await store::load_group_results(std::move(mutable_dir));
  if (!results) co_return std::unexpected(std::move(results.error()));
  // A group without a result gets a default GroupLevel.
  for (std::size_t g = 0; g < kGroupCount; ++g) out.levels[g] = (**results)[g].value_or(index::GroupLevel{});
  co_return out;
}

}  // namespace vossel::mutable_store
