#pragma once
// Helpers shared by the maintenance loops and the triggered runs.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vossel/maintenance/store_maintenance.hpp"

namespace vossel::maintenance::detail {

void log_info(std::string message);
void log_error(std::string message);

// Starts `task` detached on the caller's runtime (the main runtime outside
// one), inside the caller's execution context when one is set.
void spawn_detached(asio::awaitable<void> task);

// Sleeps on the running coroutine's executor. False when the coroutine was
// cancelled: its awaiter has gone, so the loop must end, not take another turn.
asio::awaitable<bool> sleep_for(Delay delay);

// One eviction pass; its count is not needed and it reports no errors.
// `progress` may be null.
asio::awaitable<void> evict_pass(const StoreRef& store, std::uint64_t capacity, bool commit_now,
                                 std::shared_ptr<store::EvictionProgress> progress);

// The saved resume point, none when there is none or it cannot be read.
asio::awaitable<std::optional<std::uint64_t>> saved_resume_point(const StoreRef& store);

}  // namespace vossel::maintenance::detail
