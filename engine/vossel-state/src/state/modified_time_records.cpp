/*
 * Keeps the modified times of files in up to three places: a sharded memory cache, a table backed
 * by bucket files, and a mutable store. A lookup tries them in that order and copies a store or
 * table hit into the faster places. Changes are queued in a RecordsStore, and a flush drains the
 * queues, waits for the file system's clock, writes store, table and cache, and then saves the
 * dirty bucket files. In the store a zero value stands for no record. The last function compares a
 * working file with a node by size and content.
 */
#include "vossel/state/modified_time_records.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/reserved_names.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

constexpr auto kClockWaitLimit = std::chrono::milliseconds(10);
constexpr auto kClockWaitStep = std::chrono::milliseconds(1);

bool records_off() {
  // With no execution context, records count as switched on.
  auto context = storage::try_current_execution_context();
  return context && context->records_off;
}

mutable_store::Value32 time_value(std::uint64_t time) {
  mutable_store::Value32 value{};
  // The time fills the first 8 bytes, lowest byte first, and the rest stay zero: 258 becomes 2, 1,
  // 0 and so on. A time of 0 therefore looks the same as a cleared record.
  for (int i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(time >> (8 * i));
  return value;
}

std::uint64_t value_time(const mutable_store::Value32& value) {
  std::uint64_t time = 0;
  // Widened before the shift, since shifting a promoted byte by 32 or more would be undefined.
  for (int i = 0; i < 8; ++i) time |= std::uint64_t{value[i]} << (8 * i);
  return time;
}

bool is_zero(const mutable_store::Value32& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

template <class Entry, class KeyOf>
std::array<std::vector<Entry>, 256> into_buckets(std::vector<Entry> entries, KeyOf key_of) {
  std::array<std::vector<Entry>, 256> buckets;
  // The first key byte picks the bucket, so entries of one bucket share it and keep their order.
  for (auto& e : entries) buckets[key_of(e)[0]].push_back(std::move(e));
  return buckets;
}

// The arguments are taken by value because the coroutine runs as a task, apart from the code that
// built them. It reports success even when a store call fails.
asio::awaitable<StateResult<void>> write_modified_time_bucket(
    std::shared_ptr<mutable_store::MutableStorage> store, Partition partition,
    std::vector<std::pair<RecordKey, std::uint64_t>> bucket) {
  for (const auto& [key, time] : bucket) {
    auto stored = co_await store->store(partition, key, time_value(time), kModifiedTimeKeyKind);
    (void)stored;  // a lost record only costs a content comparison later
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> clear_modified_time_bucket(std::shared_ptr<mutable_store::MutableStorage> store,
                                                              Partition partition, std::vector<RecordKey> bucket) {
  // Unlike a lost write, a lost clear leaves a time that may vouch for a
  // file it no longer describes: the flush has to hear of it. The other
  // keys are still cleared.
  StateResult<void> outcome;
  for (const auto& key : bucket) {
    // Read first, so that a key with no record, or one already cleared, costs no write.
    auto current = co_await store->get(partition, key, kModifiedTimeKeyKind);
    if (!current) {
      // A missing key is already clear and is no failure. Of several real failures, the first is
      // kept.
      if (!current.error().is<error_set::AddressNotFound>() && outcome)
        outcome = std::unexpected(StateErrorSet(std::move(current).error()));
      continue;
    }
    if (is_zero(*current)) continue;
    auto cleared = co_await store->store(partition, key, mutable_store::Value32{}, kModifiedTimeKeyKind);
    if (!cleared && outcome) outcome = std::unexpected(StateErrorSet(std::move(cleared).error()));
  }
  co_return outcome;
}

// Gives the synchronous insert the shape of a task, so that buckets can run in a TaskGroup.
asio::awaitable<StateResult<void>> update_cache_bucket(std::shared_ptr<RecordsCache> cache, std::uint8_t shard,
                                                       std::vector<std::pair<RecordCacheKey, std::uint64_t>> bucket) {
  cache->insert_bucket(shard, bucket);
  co_return StateResult<void>{};
}

// One task per bucket, as the bulk update and the write of the bucket
// files go: each blocks its worker only for its own file.
asio::awaitable<void> merge_table_records(std::shared_ptr<ModifiedTimeTable> table,
                                          std::vector<std::pair<RecordCacheKey, std::uint64_t>> updates) {
  std::array<std::vector<ModifiedTimeRecord>, 256> lists;
  for (const auto& [key, time] : updates) lists[key[0]].push_back({key, time});
  TaskGroup<StateResult<void>> merges(co_await asio::this_coro::executor);
  for (std::size_t b = 0; b < lists.size(); ++b) {
    if (lists[b].empty()) continue;
    // The lambda captures nothing and gets its data as parameters, which are kept in the
    // coroutine's frame. Captures would die with the temporary lambda while the task still ran.
    merges.spawn([](std::shared_ptr<ModifiedTimeTable> t, std::uint8_t bucket,
                    std::vector<ModifiedTimeRecord> list) -> asio::awaitable<StateResult<void>> {
      t->merge_modified_time_records(bucket, std::move(list));
      co_return StateResult<void>{};
    }(table, static_cast<std::uint8_t>(b), std::move(lists[b])));
  }
  // Waits for the merges to finish, because the caller writes the buckets to their files
  // afterwards.
  for (;;) {
    auto done = co_await merges.next();
    if (!done) break;
  }
}

asio::awaitable<void> write_table_buckets(std::shared_ptr<ModifiedTimeTable> table) {
  // Returns before the directory is created, so a table without changes leaves the disk alone.
  if (!table->any_bucket_dirty()) co_return;
  std::optional<std::string> first_error = table->create_records_dir();
  // Without the directory no bucket is tried, and the directory's error is the one logged.
  if (!first_error) {
    TaskGroup<std::optional<std::string>> writes(co_await asio::this_coro::executor);
    for (std::size_t b = 0; b < 256; ++b) {
      if (!table->bucket_dirty(static_cast<std::uint8_t>(b))) continue;
      writes.spawn([](std::shared_ptr<ModifiedTimeTable> t, std::uint8_t bucket)
                       -> asio::awaitable<std::optional<std::string>> { co_return t->write_dirty_bucket(bucket); }(
          table, static_cast<std::uint8_t>(b)));
    }
    // The remaining writes are awaited even after one fails, so no task is left running. Only the
    // first error is kept for the log.
    for (;;) {
      auto done = co_await writes.next();
      if (!done) break;
      // An empty inner result means the task ended without an answer. That is turned into a text
      // of its own, so it is not taken for success.
      std::optional<std::string> failed =
          *done ? std::move(**done) : std::optional<std::string>("writing modified time records did not complete");
      if (failed && !first_error) first_error = std::move(failed);
    }
  }
  if (first_error)
    VOSSEL_LOG(base::kLogWarn, "vossel_revision::repository", "Failed to write modified time records: " + *first_error);
}

asio::awaitable<void> remove_probe(const std::filesystem::path& probe) {
  auto removed = co_await io::io_driver_remove_file(io::default_io_driver(), probe);
  (void)removed;
}

// Waits until the probe's time passes `largest`; gives the last probe time
// read and whether it passed.
asio::awaitable<std::pair<std::optional<std::uint64_t>, bool>> wait_for_clock(const std::filesystem::path& probe,
                                                                              std::uint64_t largest) {
  // The limit bounds the delay of a flush to about 10 ms plus the time of the last probe.
  const auto deadline = std::chrono::steady_clock::now() + kClockWaitLimit;
  std::optional<std::uint64_t> last;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto now = co_await read_probe_file_time(probe);
    if (now) {
      // A probe that fails leaves the former value in place, so last is empty only if no probe
      // succeeded.
      last = now;
      // Strictly later: for a largest time of 1000, a probe at 1000 is not enough and 1001 is. A
      // file changed again within the same millisecond could otherwise carry the recorded time.
      if (*now > largest) co_return std::pair{last, true};
    }
    // Checked after the probe, so even a late start gets one reading.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::pair{last, false};
    timer.expires_after(kClockWaitStep);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

RecordKey modified_time_record_key(std::span<const std::uint8_t> middle, std::string_view key_path) {
  return working_copy::modified_time_record_key(middle, key_path);
}

// The partition is hashed in, so the same path has different store keys in different partitions.
RecordKey modified_time_store_key(const Partition& partition, std::string_view key_path) {
  return modified_time_record_key(partition, key_path);
}

RecordCacheKey modified_time_cache_key(std::string_view key_path) {
  // The middle part is empty here, so a cache key depends on the path alone and a cache must not
  // be shared between partitions.
  const RecordKey full = modified_time_record_key({}, key_path);
  RecordCacheKey out{};
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

std::uint64_t system_time_to_unix_millis(std::int64_t seconds, std::int64_t nanoseconds) {
  // A nanosecond value of -1 asks for the current time, whatever the seconds say.
  if (nanoseconds == -1) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  // Times before the epoch become 0. Otherwise the rest is cut to milliseconds: 5 s and
  // 250,999,999 ns give 5250.
  if (seconds < 0 || nanoseconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

namespace {

// The key's bytes after the shard byte: BLAKE3 output, so already spread.
std::size_t slot_hash(const RecordCacheKey& key) {
  std::uint64_t a = 0;
  // Needs a key of at least 9 bytes. Byte 0 is left out because it is the same for all keys of a
  // shard, and memcpy avoids an unaligned read.
  std::memcpy(&a, key.data() + 1, 8);
  return static_cast<std::size_t>(a);
}

}  // namespace

// The caller holds the shard's lock. The returned pointer is good only until the lock is released
// or the shard changes.
const RecordsCache::Slot* RecordsCache::Shard::find(const RecordCacheKey& key) const {
  if (slots.empty()) return nullptr;
  // The slot count starts at 16 and doubles, so it is a power of two and the mask can replace a
  // division.
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    // A free slot ends the probe run. The loop ends because put keeps at least a quarter of the
    // slots free.
    if (!slot.used) return nullptr;
    if (slot.key == key) return &slot;
  }
}

void RecordsCache::Shard::put(const RecordCacheKey& key, std::uint64_t time) {
  ever_filled.store(true, std::memory_order_release);
  // Grows before the table would be more than three quarters full. With 16 slots the twelfth entry
  // still fits, as 12 * 4 is not above 48, and the next put doubles to 32. An empty shard gets its
  // first 16 slots here. The test does not look for the key, so a mere update can also trigger
  // growth.
  if ((used + 1) * 4 > slots.size() * 3) {
    std::vector<Slot> old = std::exchange(slots, std::vector<Slot>(slots.empty() ? 16 : slots.size() * 2));
    capacity.store(slots.size(), std::memory_order_relaxed);
    // The nested puts count the old entries again. They do not grow the table a second time,
    // because the doubled size has room for them.
    used = 0;
    for (const Slot& slot : old)
      if (slot.used) put(slot.key, slot.time);
  }
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    // Passes over slots of other keys and stops at the key's own slot or the first free one, so a
    // key is held once and a new time replaces the old.
    if (slot.used && slot.key != key) continue;
    if (!slot.used) {
      slot.used = true;
      slot.key = key;
      ++used;
    }
    slot.time = time;
    return;
  }
}

void RecordsCache::Shard::remove(const RecordCacheKey& key) {
  const Slot* found = find(key);
  if (found == nullptr) return;
  const std::size_t mask = slots.size() - 1;
  std::size_t hole = static_cast<std::size_t>(found - slots.data());
  // Shift later members of the probe run back, so no lookup stops early.
  for (std::size_t j = (hole + 1) & mask; slots[j].used; j = (j + 1) & mask) {
    const std::size_t home = slot_hash(slots[j].key) & mask;
    // An entry stays if its home lies after the hole and up to its own slot, counted round the
    // end. With the hole at 3, an entry at 5 with home 4 stays, and one with home 2 moves to 3.
    // With the hole at 14 and the entry at 1, home 15 stays and home 13 moves.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    // The moved entry leaves a new hole, and the rest of the run is checked against that one.
    hole = j;
  }
  slots[hole] = Slot{};
  --used;
}

std::optional<std::uint64_t> RecordsCache::lookup(const RecordCacheKey& key) const {
  const Shard& shard = shards_[key[0]];
  // Lets a lookup in a shard that was never filled skip the lock. A put that has just begun may be
  // missed, which reads as no record.
  if (!shard.ever_filled.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard guard(shard.lock);
  const Slot* slot = shard.find(key);
  if (slot == nullptr) return std::nullopt;
  return slot->time;
}

void RecordsCache::prefetch(const RecordCacheKey& key) const {
  // 16 KiB a shard, 4 MiB for the cache: below that its lookups mostly hit
  // the processor's cache anyway.
  constexpr std::size_t kSlotsWorthPrefetching = 512;
  const Shard& shard = shards_[key[0]];
  // The capacity is read without the lock and serves only as a hint, so an outdated value does no
  // harm.
  if (shard.capacity.load(std::memory_order_relaxed) < kSlotsWorthPrefetching) return;
  // The lock keeps a growing put from moving the slots while the address is worked out.
  std::lock_guard guard(shard.lock);
  if (shard.slots.empty()) return;
  __builtin_prefetch(&shard.slots[slot_hash(key) & (shard.slots.size() - 1)]);
}

void RecordsCache::insert(const RecordCacheKey& key, std::uint64_t time) {
  Shard& shard = shards_[key[0]];
  std::lock_guard guard(shard.lock);
  shard.put(key, time);
  // Set even when the stored time is the same as before.
  shard.changed = true;
}

void RecordsCache::erase(const RecordCacheKey& key) {
  Shard& shard = shards_[key[0]];
  std::lock_guard guard(shard.lock);
  shard.remove(key);
  shard.changed = true;
}

// Takes the lock once for the whole bucket. The first byte of each key must equal index, because
// lookups choose the shard by that byte. If a key occurs twice the later time wins, and the
// returned number counts both.
std::size_t RecordsCache::insert_bucket(std::uint8_t index,
                                        std::span<const std::pair<RecordCacheKey, std::uint64_t>> entries) {
  Shard& shard = shards_[index];
  std::lock_guard guard(shard.lock);
  for (const auto& [key, time] : entries) shard.put(key, time);
  shard.changed = true;
  return entries.size();
}

bool RecordsCache::shard_changed(std::uint8_t index) const {
  std::lock_guard guard(shards_[index].lock);
  return shards_[index].changed;
}

// The queues share one lock, so several tasks may push at once. Nothing reaches the store or the
// cache until a flush takes the queues.
void RecordsStore::push_store_write(const RecordKey& key, std::uint64_t time) {
  std::lock_guard guard(lock_);
  writes_.emplace_back(key, time);
}
void RecordsStore::push_store_clear(const RecordKey& key) {
  std::lock_guard guard(lock_);
  clears_.push_back(key);
}
void RecordsStore::push_cache_update(const RecordCacheKey& key, std::uint64_t time) {
  std::lock_guard guard(lock_);
  cache_updates_.emplace_back(key, time);
}
std::vector<std::pair<RecordKey, std::uint64_t>> RecordsStore::take_store_writes() {
  std::lock_guard guard(lock_);
  // Swaps in an empty list under the lock, so an entry is handed out once. The three queues are
  // taken by separate calls, and a push between them may end up in the next flush.
  return std::exchange(writes_, {});
}
std::vector<RecordKey> RecordsStore::take_store_clears() {
  std::lock_guard guard(lock_);
  return std::exchange(clears_, {});
}
std::vector<std::pair<RecordCacheKey, std::uint64_t>> RecordsStore::take_cache_updates() {
  std::lock_guard guard(lock_);
  return std::exchange(cache_updates_, {});
}

StateResult<std::filesystem::path> require_engine_dir_path(const ModifiedTimeRepository& repository) {
  if (!repository.engine_dir) return std::unexpected(internal_error(std::string(path::kNoEngineFolderText)));
  return *repository.engine_dir;
}

StateResult<std::filesystem::path> mtime_probe_path(const ModifiedTimeRepository& repository) {
  auto dir = require_engine_dir_path(repository);
  if (!dir) return dir;
  return *dir / "mtime-probe";
}

// Writes one byte and reads the file's time back, which gives the file system's own clock rather
// than the process clock. The two can differ, and recorded times have to be judged by the former.
asio::awaitable<std::optional<std::uint64_t>> read_probe_file_time(std::filesystem::path probe) {
  auto driver = io::default_io_driver();
  io::SharedBytes one_zero = std::make_shared<const io::Bytes>(1, std::uint8_t{0});
  auto written = co_await io::io_driver_write_whole_file(driver, probe, one_zero, false);
  if (!written) co_return std::nullopt;
  auto metadata = co_await io::io_driver_metadata(driver, probe);
  if (!metadata || !metadata->modified) co_return std::nullopt;
  co_return system_time_to_unix_millis(metadata->modified->seconds, metadata->modified->nanoseconds);
}

asio::awaitable<std::optional<std::uint64_t>> probe_file_system_time(const ModifiedTimeRepository& repository) {
  // Checked first, so no probe file is created while records are off.
  if (records_off()) co_return std::nullopt;
  auto probe = mtime_probe_path(repository);
  if (!probe) co_return std::nullopt;
  auto time = co_await read_probe_file_time(*probe);
  // Removed whether or not a time could be read.
  co_await remove_probe(*probe);
  co_return time;
}

asio::awaitable<StateResult<std::optional<std::uint64_t>>> fetch_modified_time_record(
    mutable_store::MutableStorage& store, const Partition& partition, const PathValue& path) {
  const RecordKey key = modified_time_store_key(partition, path::path_entry_as_str(path));
  auto value = co_await store.get(partition, key, kModifiedTimeKeyKind);
  if (!value) {
    // A missing key and a cleared one both give an empty result. Other errors are passed on, so a
    // caller can tell a failed read from an absent record.
    if (value.error().is<error_set::AddressNotFound>()) co_return std::optional<std::uint64_t>{};
    co_return std::unexpected(StateErrorSet(std::move(value).error()));
  }
  if (is_zero(*value)) co_return std::optional<std::uint64_t>{};
  co_return std::optional<std::uint64_t>(value_time(*value));
}

asio::awaitable<std::optional<std::uint64_t>> read_modified_time_record(mutable_store::MutableStorage& store,
                                                                        const Partition& partition,
                                                                        const PathValue& path) {
  auto time = co_await fetch_modified_time_record(store, partition, path);
  // A store error is treated like an absent record.
  co_return time ? *time : std::nullopt;
}

asio::awaitable<StateResult<std::optional<std::uint64_t>>> fetch_modified_time_record(
    const ModifiedTimeRepository& repository, const PathValue& path) {
  const auto key_path = path::path_entry_as_str(path);
  const RecordCacheKey cache_key = modified_time_cache_key(key_path);
  if (repository.cache) {
    if (auto hit = repository.cache->lookup(cache_key)) co_return hit;
    // If the cache reports itself complete, a miss is final and neither the table nor the store is
    // asked.
    if (repository.cache->complete()) co_return std::nullopt;
  }
  std::optional<std::uint64_t> generation;
  if (repository.table) {
    const auto found = repository.table->get_modified_time(cache_key);
    if (found.value) {
      // A table hit is copied up, so the next lookup ends at the cache.
      if (repository.cache && !records_off()) repository.cache->insert(cache_key, *found.value);
      co_return found.value;
    }
    // Kept from the moment of the miss and handed back with the store's answer, which arrives
    // after a suspension.
    generation = found.generation;
  }
  if (!repository.store) co_return std::optional<std::uint64_t>{};
  auto time = co_await fetch_modified_time_record(*repository.store, repository.partition, path);
  // Only a real time is copied into the faster places. An absent record is not remembered, so the
  // next lookup asks the store again unless the cache is complete.
  if (time && *time && !records_off()) {
    if (repository.cache) repository.cache->insert(cache_key, **time);
    if (generation) repository.table->record_modified_time_if_absent(cache_key, **time, *generation);
  }
  co_return time;
}

asio::awaitable<std::optional<std::uint64_t>> load_modified_time_record(const ModifiedTimeRepository& repository,
                                                                        const PathValue& path) {
  auto time = co_await fetch_modified_time_record(repository, path);
  co_return time ? *time : std::nullopt;
}

asio::awaitable<void> forget_modified_time_record(const ModifiedTimeRepository& repository, const PathValue& path) {
  const auto key_path = path::path_entry_as_str(path);
  // The table is told a time of 0 rather than asked to drop the key.
  if (repository.table) repository.table->set_modified_time(modified_time_cache_key(key_path), 0);
  // The store is cleared too: nothing writes the cache back, and a later
  // call's lookup would find the removed file's time there.
  if (repository.cache) repository.cache->erase(modified_time_cache_key(key_path));
  if (!repository.store) co_return;
  const RecordKey key = modified_time_store_key(repository.partition, key_path);
  // Clearing means storing a zero value, which fetch_modified_time_record reads as no record.
  auto cleared = co_await repository.store->store(repository.partition, key, mutable_store::Value32{},
                                                  kModifiedTimeKeyKind);
  (void)cleared;
}

// A null table is allowed and means there is nothing to write.
asio::awaitable<void> write_modified_time_records(std::shared_ptr<ModifiedTimeTable> table) {
  if (!table) co_return;
  auto writing = write_table_buckets(std::move(table));
  co_await std::move(writing);
}

asio::awaitable<void> store_modified_time_records(const ModifiedTimeRepository& repository, RecordsStore& pending) {
  // The queues are emptied before the checks below, so with records off or no store the pending
  // entries are dropped, not kept for a later flush.
  auto writes = pending.take_store_writes();
  auto clears = pending.take_store_clears();
  auto cache_updates = pending.take_cache_updates();
  if (records_off() || !repository.store) co_return;
  if (writes.empty() && clears.empty() && cache_updates.empty()) {
    // Copies and removals since the last flush still reach the files.
    if (repository.table) {
      auto writing = write_table_buckets(repository.table);
      co_await std::move(writing);
    }
    co_return;
  }
  // Nobody would take these updates, and clearing them now also keeps their times out of the clock
  // wait.
  if (!repository.cache && !repository.table) cache_updates.clear();

  // Clears carry no time. A flush with clears alone leaves this at 0 and skips the wait.
  std::uint64_t largest = 0;
  for (const auto& w : writes) largest = std::max(largest, w.second);
  for (const auto& c : cache_updates) largest = std::max(largest, c.second);

  // The clock wait comes before anything is recorded: a record is trusted
  // only for a time the file system's clock has already passed.
  if (pending.clock_wait() && largest != 0) {
    if (auto probe = mtime_probe_path(repository)) {
      auto [last, passed] = co_await wait_for_clock(*probe, largest);
      co_await remove_probe(*probe);
      if (!passed) {
        // With a last probe time of 1000, a record for 999 is kept while 1000 and 1001 are
        // dropped. If no probe succeeded, all are dropped. A dropped record only means that the
        // file's content is compared again later.
        auto too_recent = [last = last](std::uint64_t time) { return !last || time >= *last; };
        std::erase_if(writes, [&](const auto& w) { return too_recent(w.second); });
        std::erase_if(cache_updates, [&](const auto& c) { return too_recent(c.second); });
      }
    }
  }

  auto executor = co_await asio::this_coro::executor;
  // The store tasks are started here and collected near the end, so they can overlap with the
  // table merge and the cache update.
  TaskGroup<StateResult<void>> stores(executor);
  if (!writes.empty()) {
    auto buckets = into_buckets(std::move(writes), [](const auto& w) -> const RecordKey& { return w.first; });
    for (auto& bucket : buckets)
      if (!bucket.empty())
        stores.spawn(write_modified_time_bucket(repository.store, repository.partition, std::move(bucket)));
  }
  if (!clears.empty()) {
    auto buckets = into_buckets(std::move(clears), [](const RecordKey& k) -> const RecordKey& { return k; });
    for (auto& bucket : buckets)
      if (!bucket.empty())
        stores.spawn(clear_modified_time_bucket(repository.store, repository.partition, std::move(bucket)));
  }
  if (repository.table && !cache_updates.empty()) {
    // Passes a copy, because the cache step below still needs the list.
    auto merging = merge_table_records(repository.table, cache_updates);
    co_await std::move(merging);
  }
  if (!repository.cache) cache_updates.clear();
  if (!cache_updates.empty()) {
    TaskGroup<StateResult<void>> caches(executor);
    // Room for an even spread plus a tenth, and one more: 2560 updates give 2816 / 256 + 1 = 12
    // places for an average of 10. This saves regrowth and is no limit.
    const std::size_t share = cache_updates.size() * 11 / 10 / 256 + 1;
    std::array<std::vector<std::pair<RecordCacheKey, std::uint64_t>>, 256> buckets;
    for (auto& b : buckets) b.reserve(share);
    for (auto& c : cache_updates) buckets[c.first[0]].push_back(c);
    for (std::size_t i = 0; i < buckets.size(); ++i)
      if (!buckets[i].empty())
        caches.spawn(update_cache_bucket(repository.cache, static_cast<std::uint8_t>(i), std::move(buckets[i])));
    bool reported = false;
    for (;;) {
      auto done = co_await caches.next();
      if (!done) break;
      // Covers both a task without a result and one with an error. However many buckets fail, a
      // flush logs this once.
      if ((!*done || !**done) && !reported) {
        reported = true;
        VOSSEL_LOG(base::kLogWarn, kStateLogTarget,
                   "Failed to record modified times: setting modified time records did not complete");
      }
    }
  }
  // Waits for the store tasks before returning. Failures are logged and the flush goes on, so the
  // caller gets no error.
  for (;;) {
    auto done = co_await stores.next();
    if (!done) break;
    if (!*done) VOSSEL_LOG(base::kLogWarn, kStateLogTarget, "Failed to store modified times: Task failure");
    else if (!**done)
      VOSSEL_LOG(base::kLogWarn, kStateLogTarget, "Failed to store modified times: " + (**done).error().display());
  }
  // Comes last, so the bucket files include the times merged above as well as earlier changes to
  // the table.
  if (repository.table) {
    auto writing = write_table_buckets(repository.table);
    co_await std::move(writing);
  }
}

asio::awaitable<StateResult<FileComparison>> compare_working_file_to_node(std::uint64_t file_size,
                                                                          const CachedContentHash& cached,
                                                                          const Node& node,
                                                                          const ProviderCompare& provider_compare) {
  // The cheapest test comes first; a different size settles the matter without looking at any
  // hash.
  if (file_size != node.size) co_return FileComparison::Different;
  Hash32 node_hash{};
  // Takes the leading 32 bytes of the node's address, which are its content hash.
  std::memcpy(node_hash.data(), node.address.data(), node_hash.size());
  // A zero hash stands for empty content, so it matches an empty file and nothing else.
  if (is_zero_hash(node_hash)) co_return file_size == 0 ? FileComparison::Same : FileComparison::Different;
  if (file_size == 0) co_return FileComparison::Different;
  // Large files, and files whose hash is still pending, have no usable cached hash here, so the
  // provider does the comparison. If it fails, the error is returned instead of a guess of
  // Different.
  if (file_size > kLargestInlineCompare || cached.pending) {
    auto same = co_await provider_compare();
    if (!same) co_return std::unexpected(std::move(same).error().context("Failed to compare the file to the node"));
    co_return *same ? FileComparison::Same : FileComparison::Different;
  }
  co_return cached.hash == node_hash ? FileComparison::Same : FileComparison::Different;
}

}  // namespace vossel::state
