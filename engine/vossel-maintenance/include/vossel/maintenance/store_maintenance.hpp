#pragma once
// Background maintenance of a local immutable store: the evictor loop keeps
// the number of index entries near a capacity, the compactor loop keeps the
// packfiles below a size, and a triggered run does one eviction or one
// compaction pass early when the store's writers have written enough.
//
// Every loop and run holds only a weak reference to the store: it upgrades it
// for one pass and lets go before it sleeps, and ends ("... exiting") the
// first time it finds the store gone. Nothing else stops the loops.
// Log lines use the target "vossel_storage::maintenance".

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/storage/maintenance_state.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/store/maintenance_progress.hpp"

namespace vossel::maintenance {

inline constexpr const char* kMaintenanceLogTarget = "vossel_storage::maintenance";
// The evictor never enforces fewer entries than this.
inline constexpr std::uint64_t kMinimumEvictionCapacity = 1048576;
inline constexpr std::chrono::seconds kDefaultEvictionDelay{10};
inline constexpr std::chrono::seconds kDefaultCompactionDelay{86400};

using StoreRef = std::shared_ptr<store::ImmutableStorage>;
using WeakStore = std::weak_ptr<store::ImmutableStorage>;
using Delay = std::chrono::steady_clock::duration;

// What a triggered run tells about its passes: the sink its eviction hands
// to the store and the one its compaction hands; either may be null. Called
// from the store's tasks (maintenance_progress.hpp).
struct ProgressSink {
  std::shared_ptr<store::EvictionProgress> eviction;
  std::shared_ptr<store::CompactionProgress> compaction;
};

// The store's maintenance limits. Zero or unset limits switch a loop off;
// unset delays take the defaults above.
struct MaintenanceSettings {
  std::optional<std::uint64_t> max_capacity;  // index entries
  std::optional<std::uint64_t> max_size;      // bytes
  std::optional<Delay> eviction_delay;        // pause before each eviction
  std::optional<Delay> compaction_delay;      // pause before a fresh compaction

  // From the configuration's store settings, whose delays are whole seconds.
  static MaintenanceSettings from_config(std::optional<std::uint64_t> max_capacity,
                                         std::optional<std::uint64_t> max_size,
                                         std::optional<std::uint64_t> eviction_delay_seconds,
                                         std::optional<std::uint64_t> compaction_delay_seconds);
};

// Spawns the evictor when `max_capacity` is set and not 0, and the compactor
// when `max_size` is set and not 0, detached, on the caller's runtime (the
// engine's main runtime outside one), inside the caller's execution context
// when one is set. Returns how many loops were spawned (0 to 2). `store` may
// be null (nothing is spawned).
std::size_t spawn_store_maintenance_task(const StoreRef& store, const MaintenanceSettings& settings);

// Loop: sleeps `delay` (10 s when unset), then evicts down to
// max(limit, 1048576) entries without committing at once; forever, until the
// store is gone or the loop is cancelled during a sleep. Never fails.
asio::awaitable<void> run_store_evictor(WeakStore store, std::uint64_t limit, std::optional<Delay> delay);

// Loop: resumes a saved compaction at once, otherwise sleeps `delay` (one
// day when unset) before each fresh pass; a pass runs its steps back to back
// while each returns a resume point. Errors are logged and the loop waits for
// its next turn. Ends once the store is gone, or when the loop is cancelled
// during a sleep. Never fails.
asio::awaitable<void> run_store_compactor(WeakStore store, std::uint64_t limit, std::optional<Delay> delay);

// One compaction step through the store interface: the point where the next
// step starts, none when the pass is over, or the step's error.
asio::awaitable<std::expected<std::optional<std::uint64_t>, storage::StoreError>> compact_step(
    const StoreRef& store, std::uint64_t threshold, std::optional<std::uint64_t> resume_point, bool flag,
    std::shared_ptr<store::CompactionProgress> progress);

enum class MaintenanceKind : std::uint8_t { Eviction, Compaction };

// The record the store's writers share to trigger one early run per kind.
// Thresholds, flag and store are set before the record is shared and not
// changed afterwards; counters and flags are atomics (no lock).
struct MaintenanceTrigger {
  WeakStore store;
  std::uint64_t eviction_threshold = 0;    // capacity handed to the eviction
  std::uint64_t compaction_threshold = 0;  // threshold handed to the compaction
  bool flag = false;                       // commit now / bucket-write flag of both
  std::atomic<std::uint64_t> eviction_amount{0};
  std::atomic<std::uint64_t> compaction_amount{0};
  std::atomic<bool> eviction_started{false};
  std::atomic<bool> compaction_started{false};
  std::atomic<std::uint32_t> disabled{0};  // non-zero: triggering is off
};

// Adds `amount` to the kind's counter; the first time the total exceeds the
// kind's threshold, starts one triggered run of that kind. An amount of 0 or
// a threshold of 0 does nothing. Any number of writers may call it at once;
// exactly one of them starts the run, once per record.
void account_maintenance_amount(const std::shared_ptr<MaintenanceTrigger>& trigger, MaintenanceKind kind,
                                std::uint64_t amount);

// Starts one detached `run_triggered_maintenance` for `kind` (spawned as the
// loops are), unless triggering is disabled or the store is gone. The
// progress sink comes from the process-wide hook when one is installed,
// asked on the calling task (so in the caller's execution context).
void start_triggered_maintenance(std::shared_ptr<MaintenanceTrigger> trigger, MaintenanceKind kind);

// One run: evicts down to `eviction_target` when it is not 0, then compacts
// against `compaction_target` when it is not 0, step after step until the
// pass is over or fails; each pass is given its part of `progress`. Never
// fails (failures are logged).
asio::awaitable<void> run_triggered_maintenance(WeakStore store, std::uint64_t eviction_target,
                                                std::uint64_t compaction_target, bool flag, ProgressSink progress);

// The process-wide maintenance progress hook: asked for a sink each time a
// triggered run starts; an empty sink means nothing is told. Null removes
// the hook. Thread-safe.
void set_maintenance_progress_hook(std::function<ProgressSink()> hook);

// Makes the store's byte accounting (storage::note_written_bytes and the
// second counter) start triggered runs of `trigger`: a size-triggered start
// is a compaction run, any other an eviction run. Call before the state is
// shared with the store's writers.
void install_triggered_maintenance(storage::MaintenanceState& state, std::shared_ptr<MaintenanceTrigger> trigger);

// Arms the write-triggered runs of a local store just opened with limits:
// a trigger on the store with the thresholds its opening wrote into the
// maintenance record (capacity: eviction, size: compaction) and the record's
// in-progress flag (cleared by the opening) as its flag. Call right after the
// opening, before the store reaches a writer; a start its writers asked for
// in between is made now. Nothing (false) for a store that is not the local
// one, when both thresholds are 0 (no limits: readers, dry runs), or when the
// store is armed already (a joined store keeps its first trigger).
bool arm_triggered_maintenance(const StoreRef& store);

}  // namespace vossel::maintenance
