#include "join_all.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <memory>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::pack::detail {

namespace {
struct JoinState {
  std::atomic<std::size_t> remaining{0};
  storage::WakeAllNotification done;
};
}  // namespace

asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<JoinState>();
  state->remaining.store(tasks.size());
  for (auto& task : tasks) {
    auto finished = [state](std::exception_ptr) {
      if (state->remaining.fetch_sub(1) == 1) state->done.notify_waiters();
    };
    asio::co_spawn(executor, std::move(task), std::move(finished));
  }
  for (;;) {
    auto registration = state->done.register_waiter();
    if (state->remaining.load() == 0) co_return;
    // The tasks keep running after a cancelled wait; keep waiting for them,
    // since they share state with the caller.
    co_await state->done.wait(registration);
  }
}

}  // namespace vossel::pack::detail
