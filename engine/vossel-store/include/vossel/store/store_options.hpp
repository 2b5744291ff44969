#pragma once
// What the opener of an immutable store passes: where it lives, the tuning
// numbers, the flag bytes and a repository's limits. Plain values.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vossel::store {

// The numbers handed to the store's maintenance and data operations, in the
// order callers list them. Every caller passes the defaults.
struct TuningRecord {
  std::uint64_t write_back_delay_seconds = 5;  // a scheduled group commit waits this long
  std::uint64_t compaction_target_percentage = 70;
  std::uint64_t eviction_target_percentage = 70;
  std::uint64_t compaction_parallelism = 8;  // groups compacted at once; 0 counts as 1
  std::uint64_t default_bucket_count = 1;    // of a group without level in a version-5 store
  std::uint64_t fan_out_threshold = 1000;    // entries per bucket before a group fans out; 0 counts as 1
  bool operator==(const TuningRecord&) const = default;
};
inline constexpr TuningRecord kDefaultTuning{};

// The percentage a target setting outside 1..99 stands for.
inline constexpr std::uint64_t kDefaultTargetPercentage = 70;

// Option bytes: non-zero turns an option on.
struct StoreFlags {
  std::uint8_t serve_as_evictable = 0;  // reads and resolves report every entry as evictable
  std::uint8_t full_match_required = 0;  // a lookup hits only on hash, partition and tail
  // A put that makes an entry evictable schedules its group commit (off: the
  // change waits for the next flush or commit).
  std::uint8_t persist_evictable = 0;
  // With persist_evictable, eviction spreads its group commits over time
  // instead of committing at once.
  std::uint8_t defer_eviction_commits = 0;
  std::uint8_t verify_write = 0;  // lowest bit: the configuration turned verification on
  std::uint8_t record_access_times = 1;  // reads update each entry's last_access
  // Non-zero: the store's lock handle retains what it has seen, so claims
  // report a change only when another process wrote (zero: every claim that
  // takes the lock file reports one).
  std::uint8_t lock_setting = 1;
};

struct StoreOptions {
  std::optional<std::filesystem::path> root;  // none: a memory-only store without files or lock
  TuningRecord tuning = kDefaultTuning;
  StoreFlags flags;
  // The caller has just seen the folder "immutable" under `root`: the opening
  // does not look again (a folder gone meanwhile fails as the lock's error).
  bool folder_known = false;
};

// The limits a repository's store is opened with. The capacity and the size
// become the thresholds of the store's write-triggered maintenance (the
// eviction and the compaction trigger); none (or 0) switches that trigger
// off. The two delays are the pauses of the store's maintenance loops; the
// opening itself does not use them.
struct StoreLimits {
  std::optional<std::uint64_t> max_capacity;      // index entries
  std::optional<std::uint64_t> max_size;          // bytes appended to the packstores
  std::optional<std::uint64_t> compaction_delay;  // whole seconds
  std::optional<std::uint64_t> eviction_delay;    // whole seconds
  bool operator==(const StoreLimits&) const = default;
};

// The two target percentages become kDefaultTargetPercentage when 0 or 100
// or more; the store only ever sees normalised ones.
TuningRecord normalise_tuning(TuningRecord tuning);

// On when the flag byte's lowest bit is set; otherwise when the variable
// VOSSEL_IMMUTABLE_STORE_VERIFY_WRITE is exactly "1" or "true" in any case.
bool resolve_verify_write(std::uint8_t flag_byte);

}  // namespace vossel::store
