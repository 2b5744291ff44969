/*
 * Turns the configured limits into detached loops and runs them. The evictor repeats one fixed
 * turn: sleep, lock the store, evict. The compactor also carries `continuing` and `point` from
 * turn to turn, which decide whether it sleeps first and where its next step starts.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "maintenance_support.hpp"
#include "vossel/maintenance/store_maintenance.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::maintenance {

using detail::log_error;
using detail::log_info;

MaintenanceSettings MaintenanceSettings::from_config(std::optional<std::uint64_t> max_capacity,
                                                     std::optional<std::uint64_t> max_size,
                                                     std::optional<std::uint64_t> eviction_delay_seconds,
                                                     std::optional<std::uint64_t> compaction_delay_seconds) {
  // An unset delay stays unset, so the loops can apply their defaults; a delay of 0 is kept and
  // means no real pause.
  const auto seconds = [](std::optional<std::uint64_t> s) -> std::optional<Delay> {
    if (!s) return std::nullopt;
    // Clamped so the conversion to the clock's nanoseconds cannot overflow.
    const std::uint64_t capped = std::min<std::uint64_t>(*s, std::uint64_t{1} << 32);
    // The cap of 2^32 seconds is about 4.29e18 ns, below the 9.22e18 that a signed 64-bit count
    // can hold.
    return std::chrono::duration_cast<Delay>(std::chrono::seconds(static_cast<std::int64_t>(capped)));
  };
  return MaintenanceSettings{max_capacity, max_size, seconds(eviction_delay_seconds),
                             seconds(compaction_delay_seconds)};
}

std::size_t spawn_store_maintenance_task(const StoreRef& store, const MaintenanceSettings& settings) {
  if (!store) return 0;
  std::size_t spawned = 0;
  if (settings.max_capacity && *settings.max_capacity != 0) {
    // The loop takes the weak reference by value, so its coroutine frame owns it after this
    // function has returned.
    WeakStore weak = store;
    detail::spawn_detached(run_store_evictor(std::move(weak), *settings.max_capacity, settings.eviction_delay));
    ++spawned;
  }
  if (settings.max_size && *settings.max_size != 0) {
    WeakStore weak = store;
    detail::spawn_detached(run_store_compactor(std::move(weak), *settings.max_size, settings.compaction_delay));
    ++spawned;
  }
  return spawned;
}

asio::awaitable<void> run_store_evictor(WeakStore weak, std::uint64_t limit, std::optional<Delay> delay) {
  // A limit of 1000 is raised to 1048576, while one of 2000000 is used as it is.
  const std::uint64_t capacity = std::max(limit, kMinimumEvictionCapacity);
  const Delay pause = delay.value_or(kDefaultEvictionDelay);
  log_info("Store evictor enforcing max capacity of " + std::to_string(capacity));
  for (;;) {
    const bool slept = co_await detail::sleep_for(pause);
    // Held for this pass only, so a dropped store ends the loop at its next wake-up.
    StoreRef store = slept ? weak.lock() : nullptr;
    if (!store) {
      log_info("Store evictor exiting");
      co_return;
    }
    co_await detail::evict_pass(store, capacity, false, nullptr);
  }
}

// `store` is a reference, so the caller must hold its StoreRef until the step has been awaited.
asio::awaitable<std::expected<std::optional<std::uint64_t>, storage::StoreError>> compact_step(
    const StoreRef& store, std::uint64_t threshold, std::optional<std::uint64_t> resume_point, bool flag,
    std::shared_ptr<store::CompactionProgress> progress) {
  // The step's own result drives the pass: the saved point may lag behind it
  // (a store in memory keeps none, a stopped batch leaves it, a failed write
  // keeps an old one) and is read only where a pass starts.
  co_return co_await store->compact_packfiles(threshold, resume_point, flag, std::move(progress));
}

asio::awaitable<void> run_store_compactor(WeakStore weak, std::uint64_t limit, std::optional<Delay> delay) {
  const Delay pause = delay.value_or(kDefaultCompactionDelay);
  log_info("Store compactor enforcing max size of " + std::to_string(limit));
  std::optional<std::uint64_t> point;
  bool continuing = false;
  {
    // The inner block drops the strong reference before the loop's first sleep; held longer, it
    // would keep the store alive for the whole delay.
    StoreRef store = weak.lock();
    if (store) {
      point = co_await detail::saved_resume_point(store);
      continuing = point.has_value();
    }
  }
  for (;;) {
    // Stays true in the middle of a pass, where no sleep takes place, so the turn goes straight on
    // to locking the store.
    bool slept = true;
    if (!continuing) slept = co_await detail::sleep_for(pause);
    StoreRef store = slept ? weak.lock() : nullptr;
    if (!store) {
      log_info("Store compactor exiting");
      co_return;
    }
    std::optional<std::uint64_t> from = point;
    // A fresh pass reads the saved point again, since `point` may be left over from an earlier
    // pass or from before a failed step.
    if (!continuing) from = co_await detail::saved_resume_point(store);
    auto step = co_await compact_step(store, limit, from, false, nullptr);
    if (!step) {
      // Makes the next turn sleep first, so a step that keeps failing is retried once per delay
      // and not in a tight loop.
      continuing = false;
      log_error("Store compactor failed: " + step.error().display());
    } else if (step->has_value()) {
      continuing = true;
      // If a step returns 40, the next turn skips the sleep and the saved point and starts at 40.
      // The first star unwraps the result, the second the optional.
      point = **step;
      log_info("Store compactor completed a step, now at " + std::to_string(*point));
    } else {
      continuing = false;
      log_info("Store compactor finished");
    }
  }
}

}  // namespace vossel::maintenance
