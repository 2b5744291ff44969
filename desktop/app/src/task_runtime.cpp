#include "tw2/desktop/task_runtime.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tw2/logging/event.hpp"

namespace tw2::desktop {

namespace {

void log_task_failure(std::string_view error) noexcept {
  try {
    logging::log(logging::Level::Error, "app", "a runtime task failed", {{"error", std::string(error)}});
  } catch (...) {
  }
}

// Serves the context until it runs out of work. A task that throws ends only
// itself: the exception would otherwise leave the thread and end the process.
void serve_tasks(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log_task_failure(e.what());
    } catch (...) {
      log_task_failure("an exception that is not a std::exception");
    }
  }
}

struct ThreadBody {
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  body->body();
  return nullptr;
}

std::expected<pthread_t, std::string> start_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, TaskRuntime::kStackSize);
  pthread_t thread;
  auto* arg = new ThreadBody{std::move(body)};
  int rc = pthread_create(&thread, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  return thread;
}

// The blocking pool's shared part: each of its threads holds it, so a thread
// that leaves never touches a pool that is gone.
struct BlockingPool : std::enable_shared_from_this<BlockingPool> {
  std::mutex mutex;
  std::condition_variable work;  // a job was queued, or the pool stops
  std::condition_variable gone;  // a thread left
  std::deque<std::function<void()>> queue;
  std::size_t live = 0;  // threads started and not yet left
  std::size_t idle = 0;  // of those, the ones waiting for a job
  bool stopping = false;

  // Drops the job once the pool stops. Runs it here when no thread could be
  // started and none is left to take it.
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    if (stopping) return;
    queue.push_back(std::move(job));
    // Idle threads take queued jobs first; a thread starts only when the
    // jobs outnumber them, so a burst of N jobs gets N threads.
    if (queue.size() <= idle) {
      work.notify_one();
      return;
    }
    if (live < TaskRuntime::kMaxBlockingThreads) {
      ++live;
      auto started = start_thread([self = shared_from_this()] { self->serve(); });
      if (started) {
        pthread_detach(*started);
        return;
      }
      --live;
    }
    if (live > 0) return;  // a running thread takes it when it is free
    auto mine = std::move(queue.back());
    queue.pop_back();
    lock.unlock();
    mine();
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      work.wait_for(lock, TaskRuntime::kBlockingKeepAlive, [&] { return !queue.empty() || stopping; });
      --idle;
      if (queue.empty()) break;  // idle too long, or stopping with nothing left
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; the thread serves the next one.
      }
      job = nullptr;
      lock.lock();
    }
    --live;
    gone.notify_all();
  }

  // Lets the queued jobs finish and waits for every thread to leave.
  void stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    work.notify_all();
    gone.wait(lock, [&] { return live == 0; });
  }
};

}  // namespace

struct TaskRuntime::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{context.get_executor()};
  std::vector<pthread_t> threads;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::once_flag stopped;
};

TaskRuntime::TaskRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<TaskRuntime>, std::string> TaskRuntime::create(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>();
  std::unique_ptr<TaskRuntime> runtime(new TaskRuntime(std::move(impl)));
  for (unsigned i = 0; i < threads; ++i) {
    auto* ctx = &runtime->impl_->context;
    auto t = start_thread([ctx] { serve_tasks(*ctx); });
    if (!t) return std::unexpected("the task runtime could not be built: " + t.error());
    runtime->impl_->threads.push_back(*t);
  }
  return runtime;
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(impl_->context, std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> job) { impl_->blocking->submit(std::move(job)); }

asio::io_context& TaskRuntime::context() { return impl_->context; }

std::size_t TaskRuntime::worker_count() const { return impl_->threads.size(); }

void TaskRuntime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    // Tasks may still hand jobs to the pool and wait for them, so the pool
    // stops only after the workers.
    for (auto t : impl_->threads) pthread_join(t, nullptr);
    impl_->threads.clear();
    impl_->blocking->stop();
  });
}

std::expected<void, std::string> run_on_large_stack(std::function<void()> body) {
  auto t = start_thread(std::move(body));
  if (!t) return std::unexpected(t.error());
  pthread_join(*t, nullptr);
  return {};
}

}  // namespace tw2::desktop
