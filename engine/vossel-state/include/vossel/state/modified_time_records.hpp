#pragma once
// Modified-time records: a working file whose modified time still equals the
// time recorded when the engine last wrote or learnt its content is trusted
// as unchanged without reading it. Records live in the repository's mutable
// store (key: BLAKE3 of "kvt" "file-mtime" <partition id> <case-folded path>;
// value: the u64 millisecond time, little-endian, in the first 8 bytes) and
// in a records cache keyed by the first 16 bytes of the same hash without
// the partition id.
//
// An operation collects its records in a `RecordsStore` and flushes them at
// its end. Before anything is recorded the flush waits (at most 10 ms) until
// the file system's clock, read through the probe file ".vossel/mtime-probe",
// has passed every recorded time; when the wait gives up, a record whose time
// is not below the last probe time is dropped, so an edit within the same
// clock tick is never trusted as unchanged. With the call's `records_off`
// switch nothing is written, cached or probed.
//
// Thread-safe: any task pushes to a `RecordsStore` (one short mutex per
// queue); cache shards have a lock each.

#include <array>
#include <atomic>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::state {

using RecordKey = std::array<std::uint8_t, 32>;
using RecordCacheKey = std::array<std::uint8_t, 16>;
using Partition = std::array<std::uint8_t, 16>;

// The mutable-store key kind of these records (the untyped kind).
inline constexpr std::uint32_t kModifiedTimeKeyKind = 0;
inline constexpr std::uint64_t kLargestInlineCompare = 32'768;

// BLAKE3 over "kvt", "file-mtime", `middle` and `key_path`.
RecordKey modified_time_record_key(std::span<const std::uint8_t> middle, std::string_view key_path);
RecordKey modified_time_store_key(const Partition& partition, std::string_view key_path);
RecordCacheKey modified_time_cache_key(std::string_view key_path);

// Milliseconds since the Unix epoch; 0 before it; nanoseconds -1 means now.
std::uint64_t system_time_to_unix_millis(std::int64_t seconds, std::int64_t nanoseconds);

// 16-byte key -> time, in 256 shards by the key's first byte.
class RecordsCache {
 public:
  std::optional<std::uint64_t> lookup(const RecordCacheKey& key) const;
  // Starts loading the memory a lookup of `key` reads first. A scan keys a
  // folder's files at once and prefetches them all, so its lookups do not
  // wait on one cache miss after another.
  void prefetch(const RecordCacheKey& key) const;
  void insert(const RecordCacheKey& key, std::uint64_t time);
  // Drops the key's entry; marks the shard changed either way, so a store of
  // the cache does not bring a stale time back.
  void erase(const RecordCacheKey& key);
  // Inserts a bucket of entries that all share first byte `shard`; marks the
  // shard changed and gives the number inserted.
  std::size_t insert_bucket(std::uint8_t shard, std::span<const std::pair<RecordCacheKey, std::uint64_t>> entries);
  bool shard_changed(std::uint8_t shard) const;
  // A complete cache knows every record: a key it lacks has none.
  void mark_complete() { complete_.store(true, std::memory_order_release); }
  bool complete() const { return complete_.load(std::memory_order_acquire); }

 private:
  // Open addressing with linear probing over a power-of-two table, at most
  // three quarters full: a scan looks up every file, and a hit then costs
  // one cache line where a node map costs a bucket and a node.
  struct Slot {
    RecordCacheKey key{};
    std::uint64_t time = 0;
    bool used = false;
  };
  struct Shard {
    mutable std::mutex lock;
    std::vector<Slot> slots;  // guarded by lock
    std::size_t used = 0;
    bool changed = false;
    // Set (under lock) before the first entry goes in, never cleared: a
    // lookup in a shard that never held one skips the lock. A call's cache
    // starts empty, and a scan asks it for every file.
    std::atomic<bool> ever_filled{false};
    // slots.size(), readable without the lock: a prefetch into a small
    // table (all of which stays in the processor's cache) costs the lock
    // and saves nothing.
    std::atomic<std::size_t> capacity{0};

    const Slot* find(const RecordCacheKey& key) const;
    void put(const RecordCacheKey& key, std::uint64_t time);
    void remove(const RecordCacheKey& key);
  };
  std::array<Shard, 256> shards_;
  std::atomic<bool> complete_{false};
};

// The pending modified-time work of one operation.
class RecordsStore {
 public:
  void push_store_write(const RecordKey& key, std::uint64_t time);
  void push_store_clear(const RecordKey& key);
  void push_cache_update(const RecordCacheKey& key, std::uint64_t time);
  // The final clock wait runs unless an operation turns it off.
  void set_clock_wait(bool wanted) { clock_wait_ = wanted; }
  bool clock_wait() const { return clock_wait_; }

  std::vector<std::pair<RecordKey, std::uint64_t>> take_store_writes();
  std::vector<RecordKey> take_store_clears();
  std::vector<std::pair<RecordCacheKey, std::uint64_t>> take_cache_updates();

 private:
  std::mutex lock_;
  std::vector<std::pair<RecordKey, std::uint64_t>> writes_;
  std::vector<RecordKey> clears_;
  std::vector<std::pair<RecordCacheKey, std::uint64_t>> cache_updates_;
  bool clock_wait_ = true;
};

class ModifiedTimeTable;

// What the records need of a repository.
struct ModifiedTimeRepository {
  std::shared_ptr<mutable_store::MutableStorage> store;
  Partition partition{};
  std::shared_ptr<RecordsCache> cache;            // none: no records cache
  // The instance's bucket files (modified_time_table.hpp); none: only the
  // store keeps records. Looked up after the cache and before the store; a
  // time the store gives is copied in; flushes add their cache updates and
  // write the changed buckets; a forgotten path leaves it too.
  std::shared_ptr<ModifiedTimeTable> table;
  std::optional<std::filesystem::path> engine_dir;  // the repository's ".vossel" folder
};

// The engine folder, or "repository context has no dot vossel path".
StateResult<std::filesystem::path> require_engine_dir_path(const ModifiedTimeRepository& repository);
StateResult<std::filesystem::path> mtime_probe_path(const ModifiedTimeRepository& repository);

// Writes one zero byte at `probe` and gives the file's modified time; none
// when the write or the metadata read fails. The file is left in place.
asio::awaitable<std::optional<std::uint64_t>> read_probe_file_time(std::filesystem::path probe);
// The file system's clock through a probe file that is removed again; none
// with `records_off` or without an engine folder.
asio::awaitable<std::optional<std::uint64_t>> probe_file_system_time(const ModifiedTimeRepository& repository);

// The stored time; none for a missing entry or an empty value; a failed
// store read is the error.
asio::awaitable<StateResult<std::optional<std::uint64_t>>> fetch_modified_time_record(
    mutable_store::MutableStorage& store, const Partition& partition, const PathValue& path);
// fetch_modified_time_record with a read error giving none too.
asio::awaitable<std::optional<std::uint64_t>> read_modified_time_record(mutable_store::MutableStorage& store,
                                                                        const Partition& partition,
                                                                        const PathValue& path);
// Through the records cache when there is one (a complete cache answers
// misses itself), then the bucket files, then the store (whose read error is
// the result); a time read from the store enters the cache and the bucket
// files unless the call has `records_off`.
asio::awaitable<StateResult<std::optional<std::uint64_t>>> fetch_modified_time_record(
    const ModifiedTimeRepository& repository, const PathValue& path);
// fetch_modified_time_record with a read error giving none: for callers that
// then compare the content, which decides as well.
asio::awaitable<std::optional<std::uint64_t>> load_modified_time_record(const ModifiedTimeRepository& repository,
                                                                        const PathValue& path);

// Drops the record of `path`, so a file written there later is never trusted
// by a time recorded for the one removed: from the bucket files, the records
// cache and the store. Failures are ignored.
asio::awaitable<void> forget_modified_time_record(const ModifiedTimeRepository& repository, const PathValue& path);

// Flushes `pending` (see the file comment); never fails, logs what it lost.
asio::awaitable<void> store_modified_time_records(const ModifiedTimeRepository& repository, RecordsStore& pending);

// Writes every dirty bucket of `table` (none: nothing), one task per bucket;
// with no dirty bucket it touches no file. Failures are logged ("Failed to
// write modified time records: {error}", the first only) and leave their
// buckets dirty; never fails.
asio::awaitable<void> write_modified_time_records(std::shared_ptr<ModifiedTimeTable> table);

// A working file's content hash as the scan cached it.
struct CachedContentHash {
  Hash32 hash{};
  bool pending = true;  // not settled: the hash cannot be trusted
};
enum class FileComparison { Same, Different };
// The provider's content comparison of the file with the node's stored content.
using ProviderCompare = std::function<asio::awaitable<StateResult<bool>>()>;
// Decides from size and hashes where it can; otherwise asks the provider
// (its error gets the context "Failed to compare the file to the node").
asio::awaitable<StateResult<FileComparison>> compare_working_file_to_node(std::uint64_t file_size,
                                                                          const CachedContentHash& cached,
                                                                          const Node& node,
                                                                          const ProviderCompare& provider_compare);

}  // namespace vossel::state
