#include "vossel/index/group_commit.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/index/bucket_write_job.hpp"
#include "vossel/io/io_driver.hpp"
#include "pool_job.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::index {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, StoreError>;

StoreError stopped(CommitStep step) {
  return message_error("commit stopped before step " + std::to_string(static_cast<int>(step)));
}

bool should_stop(Group& group, CommitStep step) { return group.fault_hook && group.fault_hook(step); }

// Clears bucket `b`'s marks and writes it, the caller holding its file mutex;
// gives the mark that caused the write, none when nothing needed writing. An
// unloaded bucket holds nothing that its file does not: writing it would only
// replace the file with an empty one. A failed write sets the mark again.
asio::awaitable<std::expected<std::optional<Mark>, StoreError>> write_marked_bucket(Group& group, std::uint32_t b,
                                                                                    bool sync, bool in_place,
                                                                                    bool publish) {
  const bool was_dirty = group.dirty[b].exchange(0) != 0;
  const bool was_pending = group.flush_pending[b].exchange(0) != 0;
  if (!was_dirty && !was_pending) co_return std::nullopt;
  BucketSlot& slot = group.slot(b);
  if (!group.directory || !slot.bucket.loaded) co_return std::nullopt;
  const Mark cause = was_dirty ? Mark::Dirty : Mark::FlushPending;
  auto r = co_await write_bucket(group, b, slot.bucket, *group.directory / bucket_file_name(b), sync, in_place, cause,
                                 publish);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return cause;
}

// Moves every entry of buckets 0..old-1 into `target` buckets by the new
// count and rebuilds each index. The caller holds the locks of slots
// 0..target-1 exclusively and has loaded the old buckets.
void repartition(Group& group, std::uint64_t old_count, std::uint64_t target) {
  std::vector<std::vector<base::ImmutableItem>> lists(target);
  for (std::uint32_t b = 0; b < old_count; ++b) {
    auto& table = group.slot(b).bucket.table;
    for (const auto& item : table.items) lists[bucket_of(item.key_a, target)].push_back(item);
    table = base::ImmutableBucketTable{};
  }
  for (std::uint32_t b = 0; b < target; ++b) {
    auto& bucket = group.slot(b).bucket;
    bucket.table = base::ImmutableBucketTable{};
    bucket.loaded = true;
    for (const auto& item : lists[b]) {
      auto found = base::search_immutable_bucket(bucket.table, item.key_a, item.key_c, item.key_b, base::StopMode::Full);
      base::insert_immutable_bucket(bucket.table, found.insert_at, item);
    }
    if (!lists[b].empty()) group.set_mark(b, Mark::Dirty);
  }
  group.bucket_count = target;
}

asio::awaitable<Done> fan_out_if_needed(Group& group) {
  const std::uint64_t n = group.bucket_count.load();
  if (n >= 256) co_return Done();
  std::uint64_t largest = 0;
  for (std::uint32_t b = 0; b < n; ++b) {
    if (group.dirty[b].load() == 0) continue;
    BucketSlot* slot = group.existing_slot(b);
    if (slot == nullptr) continue;
    auto hold = co_await slot->lock.lock_shared();
    if (!hold) co_return std::unexpected(message_error("commit cancelled"));
    largest = std::max(largest, slot->bucket.table.items.length());
  }
  if (largest <= group.fan_out_threshold) co_return Done();
  const std::uint64_t target = next_bucket_count(n, largest, group.fan_out_threshold);
  if (target <= n) co_return Done();
  std::vector<storage::AsyncRwLock::Guard> holds;
  holds.reserve(target);
  for (std::uint32_t b = 0; b < target; ++b) {
    BucketSlot& slot = group.slot(b);
    auto hold = co_await slot.lock.lock();
    if (!hold) co_return std::unexpected(message_error("commit cancelled"));
    holds.push_back(std::move(*hold));
    if (b < n)
      if (auto r = co_await ensure_bucket_loaded(group, b, slot); !r) co_return r;
  }
  repartition(group, n, target);
  co_return Done();
}

asio::awaitable<Done> sync_group_packfiles(Group& group) {
  if (!group.packfiles) co_return Done();
  auto r = co_await group.packfiles->sync_packfiles();
  if (!r) co_return std::unexpected(with_context(std::move(r.error()), "Failed syncing packfiles"));
  co_return Done();
}

// Writes bucket `b` to its ".new" file. Returns false when nothing needed writing.
asio::awaitable<std::expected<bool, StoreError>> write_new_file(Group& group, std::uint32_t b, bool sync,
                                                                bool in_place) {
  BucketSlot& slot = group.slot(b);
  auto hold = co_await slot.lock.lock();
  if (!hold) co_return std::unexpected(message_error("commit cancelled"));
  if (auto r = co_await ensure_bucket_loaded(group, b, slot); !r) co_return std::unexpected(std::move(r.error()));
  auto file_hold = co_await slot.file_mutex.lock();
  if (!file_hold) co_return std::unexpected(message_error("commit cancelled"));
  const bool was_dirty = group.dirty[b].exchange(0) != 0;
  const bool was_pending = group.flush_pending[b].exchange(0) != 0;
  if (!was_dirty && !was_pending && b >= group.committed_bucket_count.load()) co_return false;
  const Mark cause = was_dirty || !was_pending ? Mark::Dirty : Mark::FlushPending;
  auto r = co_await write_bucket(group, b, slot.bucket, new_bucket_path(*group.directory, b), sync, in_place, cause);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return true;
}

asio::awaitable<Done> commit_level_change(Group& group, bool sync, bool in_place) {
  const fs::path dir = *group.directory;
  const std::uint64_t n = group.bucket_count.load();
  if (auto made = co_await create_commit_group_directory(group); !made) co_return made;

  if (should_stop(group, CommitStep::WriteNewFiles)) co_return std::unexpected(stopped(CommitStep::WriteNewFiles));
  std::vector<std::uint32_t> written;
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < n; ++b) {
    if (!group.is_marked(b) && b >= group.committed_bucket_count.load()) continue;
    auto r = co_await write_new_file(group, b, sync, in_place);
    if (!r) {
      if (!first) first = std::move(r.error());
    } else if (*r) {
      written.push_back(b);
    }
  }
  // Until "level.pending" names the new level, the ".new" files do not count
  // and the next commit removes the ones it does not write again: so every
  // bucket written here is marked again before any early return.
  auto remark = [&] {
    for (auto b : written) group.set_mark(b, Mark::Dirty);
  };
  if (first) {
    remark();
    co_return std::unexpected(std::move(*first));
  }
  if (written.empty()) {
    if (auto r = co_await write_level_marker(dir, static_cast<std::uint32_t>(n)); !r)
      co_return std::unexpected(with_context(std::move(r.error()), "Failed to write level marker for empty group"));
    group.committed_bucket_count = n;
    co_return Done();
  }
  BucketSet keep{};
  for (auto b : written) keep[b] = true;
  if (auto r = co_await remove_stale_group_files(dir, keep); !r) {
    remark();
    co_return std::unexpected(with_context(std::move(r.error()), "Failed to remove stale files from the group directory"));
  }
  if (should_stop(group, CommitStep::WritePending)) {
    remark();
    co_return std::unexpected(stopped(CommitStep::WritePending));
  }
  if (auto r = co_await write_level_pending(dir, static_cast<std::uint32_t>(n)); !r) {
    remark();
    co_return std::unexpected(with_context(std::move(r.error()), "Failed to write level.pending"));
  }
  group.pending_bucket_count = n;

  // From here on the new level is decided; a roll-forward finishes it.
  auto driver = io::default_io_driver();
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto step = i == 0 ? CommitStep::RenameNewFiles : CommitStep::RenameOne;
    if (should_stop(group, step)) co_return std::unexpected(stopped(step));
    const auto b = written[i];
    auto r = co_await io::io_driver_rename(driver, new_bucket_path(dir, b), dir / bucket_file_name(b));
    if (!r && !first) first = io_store_error(r.error(), "Failed to rename .new bucket file during fan-out commit");
  }
  if (first) co_return std::unexpected(std::move(*first));
  if (should_stop(group, CommitStep::WriteLevel)) co_return std::unexpected(stopped(CommitStep::WriteLevel));
  if (auto r = co_await write_level_marker(dir, static_cast<std::uint32_t>(n)); !r)
    co_return std::unexpected(with_context(std::move(r.error()), "Failed to write level marker"));
  if (should_stop(group, CommitStep::DeletePending)) co_return std::unexpected(stopped(CommitStep::DeletePending));
  if (auto r = co_await delete_level_pending(dir); !r)
    co_return std::unexpected(with_context(std::move(r.error()), "Failed to delete level.pending"));
  group.committed_bucket_count = n;
  group.pending_bucket_count = 0;
  co_return Done();
}

// Flushes every marked bucket of the committed level; keeps the first error
// and goes on with the others. Each bucket is written under its write lock:
// readers stamp access times and set marks under the read lock, and neither
// may slip in between serialising the bucket and clearing its marks.
asio::awaitable<Done> flush_marked_buckets(Group& group, bool sync, bool in_place) {
  std::optional<StoreError> first;
  const std::uint64_t n = group.bucket_count.load();
  for (std::uint32_t b = 0; b < n; ++b) {
    if (!group.is_marked(b)) continue;
    BucketSlot* slot = group.existing_slot(b);
    if (slot == nullptr) continue;
    auto hold = co_await slot->lock.lock();
    if (!hold) co_return std::unexpected(message_error("commit cancelled"));
    auto r = co_await flush_bucket(group, b, sync, in_place);
    if (!r && !first) first = std::move(r.error());
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Done();
}

// A bucket written to its ".tmp" file before the packfile sync ended.
struct StagedBucket {
  std::uint32_t b = 0;
  Mark cause = Mark::Dirty;
};

// Clears each marked bucket's mark and writes it to its synced ".tmp" file,
// unpublished, under its write lock as flush_marked_buckets does; the first
// failure goes to `first` and the rest go on.
asio::awaitable<Done> stage_marked_buckets(Group& group, std::vector<StagedBucket>& staged,
                                           std::optional<StoreError>& first) {
  const std::uint64_t n = group.bucket_count.load();
  for (std::uint32_t b = 0; b < n; ++b) {
    if (!group.is_marked(b)) continue;
    BucketSlot* slot = group.existing_slot(b);
    if (slot == nullptr) continue;
    auto hold = co_await slot->lock.lock();
    if (!hold) co_return std::unexpected(message_error("commit cancelled"));
    auto file_hold = co_await slot->file_mutex.lock();
    if (!file_hold) co_return std::unexpected(message_error("commit cancelled"));
    auto written = co_await write_marked_bucket(group, b, true, false, false);
    if (!written) {
      if (!first) first = std::move(written.error());
      continue;
    }
    if (*written) staged.push_back(StagedBucket{b, **written});
  }
  co_return Done();
}

// A commit of the level in force that syncs: the buckets go to their ".tmp"
// files while the packfiles sync, and are renamed into place (one folder
// sync) only once both are durable, so no bucket names a payload before it
// is on disk, and the commit waits on one file sync fewer than the sync and
// the writes one after the other. A failure leaves every bucket not renamed
// marked, its ".tmp" file gone.
asio::awaitable<Done> flush_marked_buckets_beside_sync(Group& group) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<StagedBucket> staged;
  std::optional<StoreError> first;
  auto [synced, stepped] = co_await (sync_group_packfiles(group) && stage_marked_buckets(group, staged, first));
  if (!stepped && !first) first = std::move(stepped.error());
  if (!synced && !first) first = std::move(synced.error());
  std::vector<BucketWriteTarget> targets;
  for (const StagedBucket& s : staged) {
    const fs::path path = *group.directory / bucket_file_name(s.b);
    targets.push_back(BucketWriteTarget{path, fs::path(path.native() + ".tmp")});
  }
  std::size_t renamed = 0;
  if (synced && !targets.empty()) {
    std::move_only_function<io::IoResult<PublishedBuckets>()> job = [&targets]() -> io::IoResult<PublishedBuckets> {
      return publish_bucket_files(targets);
    };
    auto published = co_await run_io_job<PublishedBuckets>(std::move(job));
    if (!published) {
      if (!first) first = io_store_error(published.error());
    } else {
      renamed = published->renamed;
      if (published->error && !first) first = io_store_error(*published->error);
    }
  }
  for (std::size_t i = renamed; i < staged.size(); ++i) {
    (void)co_await io::io_driver_remove_file(io::default_io_driver(), *targets[i].temp_path);
    group.set_mark(staged[i].b, staged[i].cause);
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Done();
}

// Nothing of the group is on disk: no level, no pending level, and fewer
// than 256 buckets (a folder of bucket files without a level opens as 256).
bool has_nothing_on_disk(const Group& group) {
  return group.committed_bucket_count.load() == 0 && group.pending_bucket_count.load() == 0 &&
         group.bucket_count.load() < 256;
}

// A group's first level has no old level to keep readable, so it needs no
// switch through "level.pending": "level" goes first (bucket files without
// it would open as 256 buckets), then each marked bucket through its ".tmp"
// file. A crash in between leaves the level and whole buckets, each a valid
// part of the group; nothing in them was reported durable before the commit
// ended. Two file syncs fewer per group than the switch, and four fewer jobs.
asio::awaitable<Done> commit_first_level(Group& group, bool sync) {
  bool any_marked = false;
  for (std::uint32_t b = 0; b < group.bucket_count.load() && !any_marked; ++b) any_marked = group.is_marked(b);
  // The level write creates the folder too, but a failure there would read as
  // a failed level write.
  if (auto made = co_await create_commit_group_directory(group); !made) co_return made;
  // Without a bucket to write, the level is all this commit writes.
  if (auto r = co_await ensure_level_marker(group); !r)
    co_return std::unexpected(with_context(std::move(r.error()), any_marked ? "Failed to write level marker"
                                                                            : "Failed to write level marker for empty group"));
  if (should_stop(group, CommitStep::FirstBuckets)) co_return std::unexpected(stopped(CommitStep::FirstBuckets));
  // Never in place: a torn write must not get a bucket's name.
  co_return co_await flush_marked_buckets(group, sync, false);
}

}  // namespace

asio::awaitable<Done> commit_group(Group& group, bool sync, bool in_place) {
  if (auto r = co_await roll_group_forward(group); !r)
    co_return std::unexpected(with_context(std::move(r.error()), "Failed to roll a failed fan-out commit forward"));
  bool any_marked = false;
  for (std::uint32_t b = 0; b < kMaxBuckets && !any_marked; ++b) any_marked = group.is_marked(b);
  if (!any_marked && group.committed_bucket_count.load() == group.bucket_count.load()) {
    if (sync) co_return co_await sync_group_packfiles(group);
    co_return Done();
  }
  if (auto r = co_await fan_out_if_needed(group); !r) co_return r;
  if (!group.directory) {
    // Nothing on disk: a memory-only group is always committed.
    for (std::uint32_t b = 0; b < kMaxBuckets; ++b) group.dirty[b] = group.flush_pending[b] = 0;
    group.committed_bucket_count = group.bucket_count.load();
    co_return Done();
  }
  const bool level_change =
      group.store_version.load() == 5 && group.bucket_count.load() != group.committed_bucket_count.load();
  if (sync && !in_place && !level_change && group.packfiles && !group.has_uncommitted_fan_out())
    co_return co_await flush_marked_buckets_beside_sync(group);
  if (sync)
    if (auto r = co_await sync_group_packfiles(group); !r) co_return r;
  if (level_change) {
    if (has_nothing_on_disk(group)) co_return co_await commit_first_level(group, sync);
    co_return co_await commit_level_change(group, sync, in_place);
  }

  co_return co_await flush_marked_buckets(group, sync, in_place);
}

asio::awaitable<Done> create_commit_group_directory(Group& group) {
  if (!group.directory) co_return Done();
  auto made = co_await io::io_driver_create_dir_all(io::default_io_driver(), *group.directory);
  if (!made)
    co_return std::unexpected(io_store_error(made.error(), "Failed to create group directory for fan-out commit"));
  co_return Done();
}

asio::awaitable<Done> flush_bucket(Group& group, std::uint32_t b, bool sync, bool in_place) {
  BucketSlot& slot = group.slot(b);
  auto file_hold = co_await slot.file_mutex.lock();
  if (!file_hold) co_return std::unexpected(message_error("flush cancelled"));
  if (group.has_uncommitted_fan_out())
    co_return std::unexpected(message_error("Bucket left dirty for the uncommitted fan-out of its group"));
  auto written = co_await write_marked_bucket(group, b, sync, in_place, true);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Done();
}

asio::awaitable<Done> flush_bucket_task(Group& group, std::uint32_t b, bool sync) {
  auto commit_hold = co_await lock_group_commit(group);
  if (!commit_hold) co_return std::unexpected(message_error("flush cancelled"));
  if (auto r = co_await ensure_level_marker(group); !r) {
    VOSSEL_LOG(base::kLogError, "vossel_storage::local::immutable_store",
               "Failed to write level marker for group " + std::to_string(group.number) + ": " +
                   error_chain_text(r.error()));
    co_return Done();
  }
  // Exclusive: readers stamp access times and set marks under the read lock,
  // and neither may slip in between serialising the bucket and clearing its
  // marks. The commit lock is taken before any bucket lock everywhere, so
  // waiting here cannot close a cycle.
  BucketSlot& slot = group.slot(b);
  auto hold = co_await slot.lock.lock();
  if (!hold) co_return std::unexpected(message_error("flush cancelled"));
  co_return co_await flush_bucket(group, b, sync, false);
}

asio::awaitable<Done> persist_obliteration(Group& group, const storage::Address& address) {
  auto commit_hold = co_await lock_group_commit(group);
  if (!commit_hold) co_return std::unexpected(message_error("obliteration cancelled"));
  auto permit = take_write_permit(group);
  if (!permit) co_return std::unexpected(message_error("no write permit free in the group's write gate"));
  const std::uint32_t b = bucket_of(address.hash, group.bucket_count.load());
  group.set_mark(b, Mark::Dirty);
  if (group.has_uncommitted_fan_out()) {
    auto r = co_await commit_group(group, true, false);
    if (!r) co_return std::unexpected(with_context(std::move(r.error()), "committing the group of an obliterated entry"));
    co_return Done();
  }
  if (auto r = co_await ensure_level_marker(group); !r)
    co_return std::unexpected(
        with_context(std::move(r.error()), "committing the level of the group of an obliterated entry"));
  // Exclusive, after the commit lock, for the same reasons as a flush.
  BucketSlot& slot = group.slot(b);
  auto hold = co_await slot.lock.lock();
  if (!hold) co_return std::unexpected(message_error("obliteration cancelled"));
  if (auto r = co_await flush_bucket(group, b, true, false); !r)
    co_return std::unexpected(with_context(std::move(r.error()), "writing the bucket of an obliterated entry"));
  co_return Done();
}

}  // namespace vossel::index
