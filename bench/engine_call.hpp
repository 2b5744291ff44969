#pragma once
// An engine call as the benchmarks drive it: one execution context whose
// events go to a channel, one scheduler for every call, and the events of
// each call counted after it. The scheduler is a pool of its own, or the
// engine's main runtime (one worker per processor), which is where the
// client interface runs the program's calls.

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "vossel/base/runtime.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace bench {

struct EngineCall {
  // Threads = kEngineRuntime: the calls run on the engine's main runtime.
  static constexpr std::size_t kEngineRuntime = 0;

  vossel::storage::EventChannel channel = vossel::storage::make_event_channel();
  std::shared_ptr<vossel::storage::ExecutionContext> context = [this] {
    auto c = std::make_shared<vossel::storage::ExecutionContext>();
    c->event_sender = channel.handle();
    return c;
  }();
  // Four threads of a pool of its own unless a benchmark asks otherwise.
  explicit EngineCall(std::size_t threads = 4) {
    if (threads == kEngineRuntime) {
      executor = vossel::base::main_runtime_handle().executor();
    } else {
      pool.emplace(threads);
      executor = pool->get_executor();
    }
  }
  std::optional<asio::thread_pool> pool;
  asio::any_io_executor executor;
  // Events of the last call whose kind is `counted_kind` (none counted while
  // it is 0).
  std::uint32_t counted_kind = 0;
  std::size_t counted = 0;

  template <class T>
  T run(asio::awaitable<T> aw) {
    auto done = asio::co_spawn(executor, vossel::storage::carry_detail::run_with_context<T>(context, std::move(aw)),
                               asio::use_future);
    if constexpr (std::is_void_v<T>) {
      done.get();
      drain();
    } else {
      T out = done.get();
      drain();
      return out;
    }
  }

  void drain() {
    counted = 0;
    while (auto m = channel.receiver.try_receive())
      if (counted_kind != 0 && m->event.kind == counted_kind) ++counted;
  }
};

}  // namespace bench
