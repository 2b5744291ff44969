// The process-wide background task set: detached engine tasks that must finish
// even when nobody awaits them; shutdown waits for them.

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "vossel/base/runtime.hpp"
#include "vossel/base/spin_lock.hpp"

namespace vossel::base {

namespace {

// Completion of one background task, awaited by the drain.
// Lock: `lock` guards done and waiter.
struct JoinState {
  std::mutex lock;
  bool done = false;
  std::move_only_function<void()> waiter;

  void finish() {
    std::move_only_function<void()> w;
    {
      std::lock_guard lk(lock);
      done = true;
      w.swap(waiter);
    }
    if (w) w();
  }

  bool is_done() {
    std::lock_guard lk(lock);
    return done;
  }

  static asio::awaitable<void> wait(std::shared_ptr<JoinState> self) {
    // Named, not a temporary inside co_await: g++ 12 destroys capturing
    // temporaries of a co_await expression twice.
    auto initiation = [self](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto work = asio::make_work_guard(ex);
      std::unique_lock lk(self->lock);
      if (self->done) {
        lk.unlock();
        asio::post(ex, std::move(handler));
        return;
      }
      self->waiter = [h = std::move(handler), work = std::move(work)]() mutable {
        asio::post(work.get_executor(), std::move(h));
        work.reset();
      };
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }
};

struct TaskSet {
  SpinLock lock;  // guards tasks
  std::vector<std::shared_ptr<JoinState>> tasks;
};

std::atomic<TaskSet*> g_set{nullptr};
std::atomic<BackgroundTaskWrapper> g_wrapper{nullptr};

TaskSet& task_set() {
  // Created on first use and never destroyed.
  static TaskSet* set = [] {
    auto* s = new TaskSet();
    g_set.store(s);
    return s;
  }();
  return *set;
}

}  // namespace

void register_background_task_wrapper(BackgroundTaskWrapper wrapper) {
  BackgroundTaskWrapper none = nullptr;
  g_wrapper.compare_exchange_strong(none, wrapper);
}

void spawn_background_task(asio::awaitable<void> task) {
  if (auto wrap = g_wrapper.load()) task = wrap(std::move(task));
  auto& set = task_set();
  auto state = std::make_shared<JoinState>();
  auto executor = current_or_main_runtime_handle().executor();
  {
    std::lock_guard lk(set.lock);
    std::erase_if(set.tasks, [](const std::shared_ptr<JoinState>& s) { return s->is_done(); });
    set.tasks.push_back(state);
  }
  // Posted rather than spawned here: on the caller's own runtime co_spawn runs
  // the task up to its first suspension inside this call, under the caller's
  // locks, and a task that adds another before it first waits would deadlock.
  asio::post(executor, [executor, task = std::move(task), state]() mutable {
    asio::co_spawn(executor, std::move(task), [state](std::exception_ptr) { state->finish(); });
  });
}

asio::awaitable<void> drain_background_tasks() {
  TaskSet* set = g_set.load();
  if (set == nullptr) co_return;
  // Every task must end, also those the awaited ones spawn while they run (a
  // flush starting a write-back): taken again until none is left.
  for (;;) {
    std::vector<std::shared_ptr<JoinState>> taken;
    {
      std::lock_guard lk(set->lock);
      taken.swap(set->tasks);
    }
    std::erase_if(taken, [](const std::shared_ptr<JoinState>& s) { return s->is_done(); });
    if (taken.empty()) co_return;
    for (auto& state : taken) co_await JoinState::wait(state);
  }
}

std::size_t background_task_count() {
  TaskSet* set = g_set.load();
  if (set == nullptr) return 0;
  std::lock_guard lk(set->lock);
  return set->tasks.size();
}

}  // namespace vossel::base
