#include "tw2/vcs/background_tasks.hpp"

namespace tw2::vcs {

asio::awaitable<void> stop_background_tasks(BackgroundTaskRegistry& registry, std::chrono::milliseconds limit) {
  std::vector<BackgroundTaskEntry> entries = co_await registry.take_all_tasks();
  for (const BackgroundTaskEntry& entry : entries) entry.cancel.cancel();

  // One deadline for all: a task that ignores cancellation costs the limit once,
  // and the ones after it are not waited for.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (BackgroundTaskEntry& entry : entries) {
    if (!entry.task) continue;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!co_await entry.task->wait_until(deadline)) break;
  }
  // Releasing `entries` drops the handles; tasks still running end on their own.
}

}  // namespace tw2::vcs
