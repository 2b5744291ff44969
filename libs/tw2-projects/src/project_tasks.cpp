/*
 * Runs background tasks on a given executor or on detached threads, and lets callers refuse new
 * ones and wait for those under way. spawn counts a task as queued, run_counted moves it to
 * running and later removes it, and the waiting methods watch both under the mutex in State. Tasks
 * hold their own reference to State, so they may outlive the ProjectTasks object.
 */
#include "tw2/projects/project_tasks.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "tw2/logging/event.hpp"

namespace tw2::projects {

struct ProjectTasks::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;                 // guarded by mutex
  std::size_t queued = 0;               // handed over, not started; guarded by mutex
  // A multiset, because an executor that runs tasks inline can have one thread inside several
  // tasks at once.
  std::multiset<std::thread::id> running;  // guarded by mutex
};

namespace {
void run_counted(const std::shared_ptr<ProjectTasks::State>& state, const std::function<void()>& task) {
  {
    std::lock_guard lock(state->mutex);
    // Leaves queued and enters running under one lock, so wait_idle cannot see the task in
    // neither.
    --state->queued;
    if (state->stopped) {
      state->changed.notify_all();
      return;
    }
    state->running.insert(std::this_thread::get_id());
  }
  try {
    task();
  } catch (const std::exception& e) {
    logging::log(logging::Level::Warn, "tw2_desktop::repos", "a project's background task failed",
                 {{"error", std::string(e.what())}});
  }
  std::lock_guard lock(state->mutex);
  state->running.erase(state->running.find(std::this_thread::get_id()));
  state->changed.notify_all();
}
}  // namespace

std::shared_ptr<ProjectTasks> ProjectTasks::create(Executor executor) {
  return std::shared_ptr<ProjectTasks>(new ProjectTasks(std::move(executor), std::make_shared<State>()));
}

ProjectTasks::ProjectTasks(Executor executor, std::shared_ptr<State> state)
    : executor_(std::move(executor)), state_(std::move(state)) {}

ProjectTasks::~ProjectTasks() { stop(); }

bool ProjectTasks::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    ++state_->queued;
  }
  auto run = [state = state_, task = std::move(task)] { run_counted(state, task); };
  if (executor_) {
    executor_(std::move(run));
  } else {
    std::thread(std::move(run)).detach();
  }
  return true;
}

void ProjectTasks::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
}

bool ProjectTasks::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

// Ignores the calling thread, so a task may call it without waiting for itself: on thread A with
// running {A, A, B}, 3 differs from 2 until B ends.
void ProjectTasks::join() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return state_->running.size() == state_->running.count(self);
  });
}

// After stop, queued tasks no longer count, as run_counted returns without running them.
void ProjectTasks::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return state_->running.empty() && (state_->queued == 0 || state_->stopped);
  });
}

}  // namespace tw2::projects
