/*
 * Runs an awaitable on an executor that carries an ExecutionContext, then resumes the caller on
 * its own executor. The work is spawned on the carrying executor, and its outcome, including an
 * exception, is posted back to the outer one. The caller's cancellation slot is bound to the
 * spawned work, so cancelling the caller reaches it.
 */
#include "vossel/storage/context_carry.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

namespace vossel::storage::carry_detail {

namespace {

struct CarryInitiation {
  ExecutionContextExecutor executor;
  // An awaitable is move-only; the shared_ptr keeps this struct copyable and lets the const call
  // operator move the work out. An initiation can therefore run only once.
  std::shared_ptr<asio::awaitable<void>> work;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Slot and executor are read before the handler is moved into finish. The guard keeps the
    // outer executor from running out of work meanwhile.
    auto outer = asio::make_work_guard(asio::get_associated_executor(handler));
    auto finish = [h = H(std::forward<Handler>(handler)), outer = std::move(outer)](std::exception_ptr failure) mutable {
      auto ex = outer.get_executor();
      asio::post(ex, [h = std::move(h), failure]() mutable {
        // Empties the slot before the caller resumes and may need it for its next operation.
        if (auto s = asio::get_associated_cancellation_slot(h); s.is_connected()) s.clear();
        std::move(h)(failure);
      });
      outer.reset();
    };
    asio::co_spawn(executor, std::move(*work), asio::bind_cancellation_slot(slot, std::move(finish)));
  }
};

}  // namespace

asio::awaitable<void> run_void_with_context(std::shared_ptr<ExecutionContext> context, asio::awaitable<void> work) {
  auto outer = co_await asio::this_coro::executor;
  // Named, not a temporary inside co_await (g++ 12 destroys such temporaries twice).
  CarryInitiation initiation{ExecutionContextExecutor(outer, std::move(context)),
                             std::make_shared<asio::awaitable<void>>(std::move(work))};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiation,
                                                                                         asio::use_awaitable);
}

}  // namespace vossel::storage::carry_detail
