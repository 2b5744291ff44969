#include "vossel/store/compact_step.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "local_store_helpers.hpp"
#include "vossel/store/task_join.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/store/compact_group.hpp"
#include "vossel/store/compact_packstore.hpp"
#include "vossel/store/store_info.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

using StepResult = std::expected<std::optional<std::uint64_t>, storage::StoreError>;

// Records the step's duration however it ends.
class StepTimer {
 public:
  explicit StepTimer(const metrics::ImmutableStoreMetrics& metrics)
      : metrics_(metrics), start_(std::chrono::steady_clock::now()) {}
  ~StepTimer() { metrics::record_operation_duration(metrics_, start_, "compact", succeeded_); }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;
  void succeeded() { succeeded_ = true; }

 private:
  const metrics::ImmutableStoreMetrics& metrics_;
  std::chrono::steady_clock::time_point start_;
  bool succeeded_ = false;
};

// What the group tasks of one batch report. `mutex` guards `first_error`.
struct BatchOutcome {
  std::mutex mutex;
  std::optional<storage::StoreError> first_error;
  std::atomic<bool> stopped_early{false};
};

asio::awaitable<TaskResult> run_group(GroupTask task, std::shared_ptr<BatchOutcome> outcome) {
  auto result = co_await compact_group(std::move(task));
  if (!result) {
    std::lock_guard lk(outcome->mutex);
    if (!outcome->first_error) outcome->first_error.emplace(std::move(result.error()));
  } else if (*result == GroupOutcome::StoppedEarly) {
    outcome->stopped_early.store(true);
  }
  co_return TaskResult();
}

// Writes or removes the resume point file; failures are ignored, the caller
// has the point from the result anyway.
asio::awaitable<void> save_resume_point(const LocalStoreRef& store, std::uint64_t cursor) {
  if (!store->directory()) co_return;
  const auto path = *store->directory() / kResumePointFileName;
  const auto driver = io::default_io_driver();
  if (cursor >= kCompactionGroups) {
    auto removed = co_await io::io_driver_remove_file(driver, path);
    (void)removed;
    co_return;
  }
  auto bytes = std::make_shared<io::Bytes>(8);
  base::store_le<std::uint64_t>(*bytes, 0, cursor);
  io::SharedBytes shared = std::move(bytes);
  auto written = co_await io::io_driver_write_whole_file(driver, path, std::move(shared), true);
  (void)written;
}

asio::awaitable<std::expected<void, storage::StoreError>> load_info(const LocalStoreRef& store) {
  if (!store->directory()) co_return std::expected<void, storage::StoreError>();
  const auto path = *store->directory() / "info";
  auto read = co_await read_store_info(path);
  if (!read) co_return std::unexpected(read.error().into_store_error("Failed to load store info file"));
  if (*read) store->set_info(**read);
  co_return std::expected<void, storage::StoreError>();
}

}  // namespace

std::uint64_t compaction_target_percent(const LocalImmutableStore& store) { return store.tuning().compaction_target_percentage; }
std::uint64_t compaction_parallelism(const LocalImmutableStore& store) {
  return std::max<std::uint64_t>(store.tuning().compaction_parallelism, 1);
}

std::uint64_t compaction_target(std::uint64_t threshold, std::uint64_t percent) { return threshold * percent / 100; }

asio::awaitable<std::uint64_t> measure_store_size(LocalStoreRef store) {
  std::uint64_t total = 0;
  for (std::uint64_t g = 0; g < kCompactionGroups; ++g) {
    auto packstore = store->packstore(static_cast<std::uint8_t>(g));
    // A group never used has no packfiles yet; loading it here would create them.
    if (store->directory() && pack::packfile_states_now(*packstore).empty()) {
      const auto dir = *packstore->dir;
      auto exists = co_await storage::store_path_exists(dir);
      if (!exists || !*exists) continue;
    }
    auto size = co_await measure_packstore_size(std::move(packstore));
    if (size) total += *size;
  }
  co_return total;
}

asio::awaitable<StepResult> run_compaction_step(LocalStoreRef store, std::uint64_t threshold,
                                                std::optional<std::uint64_t> resume_point, bool write_buckets,
                                                std::shared_ptr<CompactionProgress> progress) {
  auto& state = store->compaction_state();
  const auto& instruments = state.metrics;
  StepTimer timer(instruments);
  const std::uint64_t percent = compaction_target_percent(*store);
  const std::uint64_t target = compaction_target(threshold, percent);
  instruments.compaction_target_size.record(target);
  std::uint64_t cursor = resume_point.value_or(kCompactionGroups);
  const bool fresh = cursor >= kCompactionGroups;

  // A store another process holds is compacted by a later pass; a step that
  // waited for it would hold up the maintenance loop meanwhile.
  auto claim = co_await claim_store_for_maintenance(store, false);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  if (claim->kind == MaintenanceClaim::Kind::InUse) {
    timer.succeeded();
    co_return std::nullopt;
  }
  auto info = co_await load_info(store);
  if (!info) co_return std::unexpected(std::move(info.error()));

  if (fresh) {
    const auto size = co_await measure_store_size(store);
    instruments.compaction_total_size.record(size);
    if (size < threshold) {
      log_info("Packstore compactor skipping, current size " + num(size) + " is below threshold " + num(threshold));
      timer.succeeded();
      co_return std::nullopt;
    }
    log_info("Packstore compactor running, current size " + num(size) + " is above threshold " + num(threshold) +
             " - targeting " + num(target) + " bytes (" + num(percent) + "% of max size)");
  }
  (void)co_await store->load_index();

  if (state.held()) {
    timer.succeeded();
    co_return std::nullopt;
  }
  auto permit = co_await store->upkeep_permits().compaction.acquire();
  if (!permit) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Compact packfiles failed to get permit");
    timer.succeeded();
    co_return std::nullopt;
  }
  if (state.held()) {
    timer.succeeded();
    co_return std::nullopt;
  }

  // Compaction moves payloads other processes may have indexed: the claim is
  // for writing, so they reload before they read the store again.
  std::optional<store_lock::StoreLockGuard> writing;
  if (auto lock = store->store_lock()) {
    const base::CancelToken never;
    auto raw = co_await store_lock::claim_store_lock(lock, true, never);
    auto claimed = store_lock::store_lock_result_with_context(std::move(raw), "Failed to acquire store lock");
    if (!claimed) {
      StepResult failed = std::unexpected(std::move(claimed.error()));
      co_return failed;
    }
    const bool changed = claimed->changed();
    auto current = co_await reload_if_changed(store, std::move(*claimed));
    if (!current) {
      StepResult failed = std::unexpected(std::move(current.error()));
      co_return failed;
    }
    writing.emplace(std::move(*current));
    if (changed) {
      timer.succeeded();
      co_return resume_point;
    }
  }

  if (fresh) {
    log_info("Packstore compactor starting fresh");
    cursor = 0;
  } else {
    log_info("Packstore compactor continuing, current in progress is group " + num(cursor));
  }
  state.freed_bytes.store(0, std::memory_order_relaxed);
  if (progress) progress->begin(threshold);
  const std::uint64_t group_target = compaction_group_target(target);
  log_info("Packstore compactor targeting " + num(group_target) + " bytes per group");
  instruments.compaction_group_target_size.record(group_target);

  const std::uint64_t n = compaction_parallelism(*store);
  auto outcome = std::make_shared<BatchOutcome>();
  auto join = std::make_shared<TaskJoin>();
  const auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (cursor + i >= kCompactionGroups) break;
    GroupTask task;
    task.store = store;
    task.group = static_cast<std::uint8_t>(cursor + i);
    task.group_target = group_target;
    task.write_buckets = write_buckets;
    task.progress = progress;
    // run_group keeps a task's own error in `outcome`; only a throw or a
    // cancellation reaches the join.
    spawn_joined(executor, join, run_group(std::move(task), outcome), nullptr, nullptr, "Task failure");
  }
  auto joined = co_await wait_joined(join);
  std::optional<storage::StoreError> error;
  {
    std::lock_guard lk(outcome->mutex);
    if (outcome->first_error) error.emplace(std::move(*outcome->first_error));
  }
  if (!error && !joined) error.emplace(std::move(joined.error()));
  const bool stopped = outcome->stopped_early.load();

  if (!stopped) {
    cursor += n;
    co_await save_resume_point(store, cursor);
  } else {
    log_info("Packstore compactor stopped during group " + num(cursor) + ", leaving resume point");
  }
  if (progress) progress->finish(state.freed_bytes.load(std::memory_order_relaxed));

  if (error) co_return std::unexpected(std::move(*error));
  timer.succeeded();
  if (stopped) co_return cursor;
  if (cursor >= kCompactionGroups) co_return std::nullopt;
  const auto size = co_await measure_store_size(store);
  log_info("Packstore compaction complete, new total size " + num(size));
  instruments.compaction_final_size.record(size);
  co_return cursor;
}

asio::awaitable<std::optional<std::uint64_t>> read_compaction_resume_point(LocalStoreRef store) {
  if (!store->directory()) co_return std::nullopt;
  const auto path = *store->directory() / kResumePointFileName;
  const auto driver = io::default_io_driver();
  auto read = co_await io::io_driver_read_whole_file(driver, path);
  if (!read) co_return std::nullopt;
  log_info("Reading compactor resume point");
  const auto& bytes = **read;
  if (bytes.size() != 8) co_return std::nullopt;
  co_return base::load_le<std::uint64_t>(bytes, 0);
}

namespace {

// Lowers the hold it raised unless told to keep it, also when the quiesce is dropped.
class HoldRaise {
 public:
  explicit HoldRaise(CompactionState& state) : state_(state) { state_.hold_count.fetch_add(1, std::memory_order_relaxed); }
  ~HoldRaise() {
    if (!kept_) state_.hold_count.fetch_sub(1, std::memory_order_relaxed);
  }
  HoldRaise(const HoldRaise&) = delete;
  HoldRaise& operator=(const HoldRaise&) = delete;
  void keep() { kept_ = true; }

 private:
  CompactionState& state_;
  bool kept_ = false;
};

// Waits for the permit; a closed semaphore gives none, so its holder is
// waited out by polling instead.
asio::awaitable<std::optional<PermitSemaphore::Permit>> wait_for(PermitSemaphore& permit) {
  auto taken = co_await permit.acquire();
  if (taken) co_return taken;
  const base::CancelToken never;
  while (permit.held()) co_await base::sleep_for(std::chrono::milliseconds(5), never);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> quiesce_store_compaction(LocalStoreRef store, bool keep_holding) {
  HoldRaise hold(store->compaction_state());
  // The closing store keeps compaction off even when it stops waiting early.
  if (keep_holding) hold.keep();
  auto& permits = store->upkeep_permits();
  auto maintenance = co_await wait_for(permits.maintenance);
  auto compaction = co_await wait_for(permits.compaction);
}

}  // namespace vossel::store
