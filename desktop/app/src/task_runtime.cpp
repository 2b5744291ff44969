#include "tw2/desktop/task_runtime.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw2::desktop {

namespace {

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

}  // namespace

struct TaskRuntime::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{context.get_executor()};
  std::vector<pthread_t> threads;
  std::once_flag stopped;
};

TaskRuntime::TaskRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<TaskRuntime>, std::string> TaskRuntime::create(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>();
  std::unique_ptr<TaskRuntime> runtime(new TaskRuntime(std::move(impl)));
  for (unsigned i = 0; i < threads; ++i) {
    auto* ctx = &runtime->impl_->context;
    auto t = start_thread([ctx] { ctx->run(); });
    if (!t) return std::unexpected("the task runtime could not be built: " + t.error());
    runtime->impl_->threads.push_back(*t);
  }
  return runtime;
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(impl_->context, std::move(task)); }

asio::io_context& TaskRuntime::context() { return impl_->context; }

void TaskRuntime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    for (auto t : impl_->threads) pthread_join(t, nullptr);
    impl_->threads.clear();
  });
}

std::expected<void, std::string> run_on_large_stack(std::function<void()> body) {
  auto t = start_thread(std::move(body));
  if (!t) return std::unexpected(t.error());
  pthread_join(*t, nullptr);
  return {};
}

}  // namespace tw2::desktop
