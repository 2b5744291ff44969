#pragma once
// Awaiting one blocking operation on the syscall pool from a coroutine.
//
//   std::move_only_function<Result()> op = [in = std::move(in)]() mutable { ... };
//   auto r = co_await run_syscall<Result>(*pool, std::move(op));
//
// Name the operation first: g++ 12 destroys a capturing lambda temporary that
// is built inside a co_await expression twice.
//
// The operation runs once on a pool worker; the awaiting coroutine resumes on
// its own executor. Cancelling the await (a cancellation signal on the
// coroutine, e.g. from a timeout) abandons the wait but not the operation: it
// still runs when its turn comes and its result is released unseen.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "vossel/base/syscall_pool.hpp"

namespace vossel::base {

// What the awaiting side receives: the operation's own result, or the
// exception that escaped it, or nothing when the wait was abandoned.
template <class R>
struct SyscallOutcome {
  std::optional<R> value;
  std::exception_ptr failure;
  bool abandoned = false;
};

// One submitted operation, shared by the queued job and the awaiting side.
// Lock: `lock_` guards state_, abandoned_, waker_, input_ and result_; never
// held with the pool lock.
// States: Pending (input present, then taken) -> Ready -> Done; an abandoned
// task goes from Pending straight to Done when its operation ends.
template <class R>
class SyscallTask final : public PoolJob {
 public:
  using Operation = std::move_only_function<R()>;
  using Waker = std::move_only_function<void()>;

  explicit SyscallTask(Operation op) : input_(std::move(op)) {}

  void run() noexcept override {
    std::optional<Operation> op;
    {
      std::lock_guard lk(lock_);
      if (state_ == State::Pending && input_) op.swap(input_);
    }
    if (!op) return;  // an operation never runs twice
    Result result;
    try {
      result.template emplace<1>((*op)());
    } catch (...) {
      result.template emplace<2>(std::current_exception());
    }
    op.reset();
    Waker waker;
    {
      std::lock_guard lk(lock_);
      if (abandoned_) {
        state_ = State::Done;
      } else {
        waker.swap(waker_);
        result_ = std::move(result);
        state_ = State::Ready;
      }
    }
    // Nobody waits for an abandoned result: release it here, outside the lock,
    // so that what the operation acquired (a descriptor) is given back when the
    // task completes, not whenever its last holder lets go of the task.
    result = std::monostate{};
    if (waker) waker();  // outside the lock
  }

  // Pending: stores `waker` (replacing an earlier one) and returns nullopt.
  // Ready: hands out the result and moves to Done. Done: a contract violation.
  std::optional<SyscallOutcome<R>> poll(Waker waker) {
    std::unique_lock lk(lock_);
    if (state_ == State::Pending) {
      Waker old;
      old.swap(waker_);
      waker_ = std::move(waker);
      lk.unlock();
      return std::nullopt;
    }
    if (state_ == State::Done) {
      std::fputs("a syscall task was polled after it completed\n", stderr);
      std::abort();
    }
    if (state_ != State::Ready) {
      std::fputs("internal error: entered unreachable code: the state was Ready under this lock\n",
                 stderr);
      std::abort();
    }
    state_ = State::Done;
    Result result = std::move(result_);
    result_ = std::monostate{};
    lk.unlock();
    SyscallOutcome<R> out;
    if (result.index() == 1)
      out.value.emplace(std::move(std::get<1>(result)));
    else
      out.failure = std::get<2>(result);
    return out;
  }

  // Forgets the stored waker; the result, when it comes, is released unseen on
  // the thread that ran the operation, before run() returns. Returns false when
  // the task was already Ready (the waker then has run or runs).
  bool abandon() {
    Waker old;
    std::lock_guard lk(lock_);
    if (state_ != State::Pending) return false;
    old.swap(waker_);
    abandoned_ = true;
    return true;
  }

 private:
  enum class State { Pending, Ready, Done };
  using Result = std::variant<std::monostate, R, std::exception_ptr>;
  std::mutex lock_;
  State state_ = State::Pending;
  bool abandoned_ = false;  // set once by abandon(); run() then drops the result
  std::optional<Operation> input_;
  Waker waker_;
  Result result_;
};

namespace detail {

template <class R>
struct SyscallInitiation {
  SyscallPool* pool;
  std::shared_ptr<SyscallTask<R>> task;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto executor = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(executor);
    // The completion state is shared between the waker (pool thread) and a
    // cancellation handler (awaiting side); whoever takes the handler first completes.
    struct Completion {
      std::mutex lock;  // guards handler
      std::optional<H> handler;
      decltype(work) guard;
      std::shared_ptr<SyscallTask<R>> task;
      std::atomic<bool> waker_done{false};  // the waker touches the context no more
      std::thread::id waker_thread;         // set before the post
      Completion(H h, decltype(work) g, std::shared_ptr<SyscallTask<R>> t)
          : handler(std::move(h)), guard(std::move(g)), task(std::move(t)) {}
      std::optional<H> take() {
        std::lock_guard lk(lock);
        std::optional<H> h;
        if (handler) {
          h.emplace(std::move(*handler));
          handler.reset();
        }
        return h;
      }
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto completion = std::make_shared<Completion>(std::move(handler), std::move(work), task);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Completion>(completion)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto c = weak.lock();
        if (!c || !c->task->abandon()) return;
        auto h = c->take();
        if (!h) return;
        auto ex = c->guard.get_executor();
        asio::post(ex, [h = std::move(*h)]() mutable {
          SyscallOutcome<R> out;
          out.abandoned = true;
          std::move(h)(std::move(out));
        });
        c->guard.reset();  // after the post, as below
      });
    }
    // The first poll stores the waker; the job's completion wakes it on the
    // pool thread, and the second poll, on the awaiting executor, takes the
    // result. Only the side that took the handler touches the executor.
    auto waker = [completion]() {
      auto h = completion->take();
      if (!h) return;
      completion->waker_thread = std::this_thread::get_id();
      {
        auto ex = completion->guard.get_executor();
        asio::post(ex, [h = std::move(*h), completion]() mutable {
          // The post wakes one of the context's threads after releasing the
          // context's lock, and the work's release may stop the context: the
          // waker still touches the context after this handler can run. The
          // handler waits for it to be done, so its coroutine cannot end and
          // let the owner destroy the context under the waker. (The queued
          // handler is itself work, so the context cannot stop without it.)
          // An executor that runs it inside the post has nothing to wait for.
          if (completion->waker_thread != std::this_thread::get_id())
            completion->waker_done.wait(false, std::memory_order_acquire);
          if (auto s = asio::get_associated_cancellation_slot(h); s.is_connected()) s.clear();
          auto out = completion->task->poll([] {});
          std::move(h)(std::move(*out));
        });
        completion->guard.reset();
      }
      completion->waker_done.store(true, std::memory_order_release);
      completion->waker_done.notify_one();
    };
    if (task->poll(std::move(waker))) {
      std::fputs("a syscall task was ready before it was submitted\n", stderr);
      std::abort();
    }
    pool->submit(task);
  }
};

}  // namespace detail

// Submits `op` to `pool` and completes with its outcome via `token`.
template <class R, class CompletionToken>
auto async_run_syscall(SyscallPool& pool, typename SyscallTask<R>::Operation op,
                       CompletionToken&& token) {
  auto task = std::make_shared<SyscallTask<R>>(std::move(op));
  return asio::async_initiate<CompletionToken, void(SyscallOutcome<R>)>(
      detail::SyscallInitiation<R>{&pool, std::move(task)}, token);
}

// Runs `op` on `pool` and returns its result; an exception that escaped `op`
// is raised again here. nullopt when the wait was abandoned by cancellation.
template <class R>
asio::awaitable<std::optional<R>> run_syscall(SyscallPool& pool,
                                              typename SyscallTask<R>::Operation op) {
  auto out = co_await async_run_syscall<R>(pool, std::move(op), asio::use_awaitable);
  if (out.failure) std::rethrow_exception(out.failure);
  if (out.abandoned) co_return std::nullopt;
  co_return std::move(out.value);
}

}  // namespace vossel::base
