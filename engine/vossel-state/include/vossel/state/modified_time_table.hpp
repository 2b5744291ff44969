#pragma once
// The modified-time records of one repository instance on disk: a map from
// a 16-byte path key (modified_time_cache_key) to the file's modified time
// in milliseconds, kept in 256 bucket files in the records folder (named
// "00" .. "ff" by the key's first byte) and loaded lazily, bucket by bucket.
// The records are a cache: a missing bucket file starts empty, an
// unreadable one is logged ("Ignoring unreadable modified time records
// {path}", warning, target "vossel_revision::records"), starts empty and is
// rewritten by the next write; nothing here fails its caller.
//
// Bucket file, little-endian: "VOMT", u32 version 1, then N records of 24
// bytes (16-byte key, u64 time), keys strictly ascending, every key's first
// byte the bucket's number, N at most 4,194,304. A time of 0 means "no
// record" and is never written.
//
// Changes go to two pending lists and are merged into the sorted part when
// the lists outgrow max(256, sorted / 8); a lookup sees the sorted part
// only. For one key, a value set wins over a sorted one, which wins over one
// recorded if absent; of several sets the last wins.
//
// The changed buckets are written when an engine call ends (call_scope.hpp
// of vossel-repository) and by the flushes of the operations that record
// times.
//
// A table that is not stored (the folder holds the marker "no-store") keeps
// its records in memory only: it reads no bucket file and writes none.
//
// Thread-safe: per bucket a reader-writer lock guards the content (lookups
// shared, changes exclusive), a mutex serialises the bucket's file writes,
// and the dirty flag is atomic. A bucket is loaded once, under its lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vossel/state/modified_time_records.hpp"

namespace vossel::state {

inline constexpr const char* kModifiedTimeRecordsLogTarget = "vossel_revision::records";
inline constexpr std::size_t kModifiedTimeRecordSize = 24;
inline constexpr std::size_t kModifiedTimeBucketHeaderSize = 8;
inline constexpr std::size_t kModifiedTimeBucketMaxRecords = 4'194'304;

struct ModifiedTimeRecord {
  RecordCacheKey key{};
  std::uint64_t value = 0;
  bool operator==(const ModifiedTimeRecord&) const = default;
};

// The records of a bucket file's bytes, checked as the file comment says;
// an error names the rule the bytes broke.
StateResult<std::vector<ModifiedTimeRecord>> decode_modified_time_bucket(std::uint8_t bucket,
                                                                         std::span<const std::uint8_t> bytes);
// The file bytes of `records` (sorted, unique keys, no zero values).
std::vector<std::uint8_t> encode_modified_time_bucket(std::span<const ModifiedTimeRecord> records);

class ModifiedTimeTable {
 public:
  explicit ModifiedTimeTable(std::filesystem::path records_dir, bool stored = true);
  ModifiedTimeTable(const ModifiedTimeTable&) = delete;
  ModifiedTimeTable& operator=(const ModifiedTimeTable&) = delete;

  // The recorded time, or none with the bucket's generation (for
  // record_modified_time_if_absent).
  struct Lookup {
    std::optional<std::uint64_t> value;
    std::uint64_t generation = 0;
  };
  Lookup get_modified_time(const RecordCacheKey& key);
  // Sets the key's time (0 removes it at the next merge).
  void set_modified_time(const RecordCacheKey& key, std::uint64_t value);
  // Adds the record only while the bucket's generation is still
  // `generation` and the key has no sorted record.
  void record_modified_time_if_absent(const RecordCacheKey& key, std::uint64_t value, std::uint64_t generation);
  // The bulk update of one bucket: every record as a set, then one merge;
  // raises the bucket's generation.
  void merge_modified_time_records(std::uint8_t bucket, std::vector<ModifiedTimeRecord> records);
  // Splits `records` by bucket and merges each non-empty bucket's list.
  void record_modified_times(std::span<const ModifiedTimeRecord> records);

  // Writes every dirty bucket's file (temporary file ".tmp" beside it, then
  // renamed over it). Failures are logged ("Failed to write modified time
  // records: {error}", warning, target "vossel_revision::repository", the
  // first error only) and leave their buckets dirty; never fails.
  void write_modified_time_records();
  // The parts of that write for callers that spread the buckets over tasks:
  // whether any bucket is dirty, the folder (created; the error text when it
  // cannot be), and one dirty bucket's write (the error text on failure; it
  // stays dirty then).
  // A table that is not stored is never dirty to its writers.
  bool any_bucket_dirty() const;
  bool stored() const { return stored_; }
  std::optional<std::string> create_records_dir() const;
  std::optional<std::string> write_dirty_bucket(std::uint8_t bucket) { return write_bucket(bucket); }

  bool bucket_dirty(std::uint8_t bucket) const;
  std::filesystem::path bucket_path(std::uint8_t bucket) const;

 private:
  struct Bucket {
    std::vector<ModifiedTimeRecord> sorted;
    std::vector<ModifiedTimeRecord> pending_set;
    std::vector<ModifiedTimeRecord> pending_if_absent;
    std::size_t zero_count = 0;
    std::uint64_t generation = 0;
  };
  struct Slot {
    mutable std::shared_mutex lock;
    Bucket bucket;                       // guarded by lock
    std::atomic<bool> loaded{false};
    std::mutex write_mutex;              // one writer of the bucket's file
    std::atomic<bool> dirty{false};
  };

  Slot& slot_of(std::uint8_t bucket) { return slots_[bucket]; }
  // Loads the bucket (under its exclusive lock) unless it is loaded.
  void ensure_loaded(std::uint8_t bucket);
  void load_locked(std::uint8_t bucket, Slot& slot);
  static void compact(Bucket& bucket);
  static void compact_if_due(Bucket& bucket);
  static bool set_locked(Bucket& bucket, const ModifiedTimeRecord& record);
  // The write of one dirty bucket; the error text on failure.
  std::optional<std::string> write_bucket(std::uint8_t bucket);

  std::filesystem::path records_dir_;
  const bool stored_;
  std::array<Slot, 256> slots_;
};

}  // namespace vossel::state
