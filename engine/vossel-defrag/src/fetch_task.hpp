#pragma once
// A fragment fetch started ahead of its use: load_fragment runs as a task of
// its own and its result is awaited later, once. A dropped handle leaves the
// fetch to run to its end; the result is then discarded.
//
// Lock: Slot::lock guards `outcome`; the notification is woken outside it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/defrag/tree_walk.hpp"
#include "vossel/read/load_fragment.hpp"

namespace vossel::defrag::detail {

struct FetchSlot {
  std::mutex lock;
  bool done = false;
  std::optional<read::LoadResult> outcome;  // none when the fetch threw
  storage::WakeAllNotification finished;
};

using FetchHandle = std::shared_ptr<FetchSlot>;

inline asio::awaitable<void> run_fetch(FetchHandle slot, read::ReadContext context, storage::Address address,
                                       GuardShare guard) {
  std::optional<read::LoadResult> outcome;
  try {
    outcome.emplace(co_await read::load_fragment(std::move(context), address));
  } catch (...) {
    outcome.reset();
  }
  guard.reset();
  {
    std::lock_guard lk(slot->lock);
    slot->outcome = std::move(outcome);
    slot->done = true;
  }
  slot->finished.notify_waiters();
}

// Starts the fetch of `address`; the task holds its own share of `guard`.
inline FetchHandle spawn_fetch(const asio::any_io_executor& executor, const read::ReadContext& context,
                               const storage::Address& address, GuardShare guard) {
  auto slot = std::make_shared<FetchSlot>();
  auto task = run_fetch(slot, context, address, std::move(guard));
  asio::co_spawn(executor, std::move(task), asio::detached);
  return slot;
}

// The fetch's result; none when the fetch threw.
inline asio::awaitable<std::optional<read::LoadResult>> await_fetch(FetchHandle slot) {
  for (;;) {
    auto registration = slot->finished.register_waiter();
    {
      std::lock_guard lk(slot->lock);
      if (slot->done) co_return std::move(slot->outcome);
    }
    if (!co_await slot->finished.wait(registration)) co_return std::nullopt;
  }
}

}  // namespace vossel::defrag::detail
