#pragma once
// An engine call as the benchmarks drive it: one execution context whose
// events go to a channel, one pool for every call (as the engine's runtime
// serves calls), and the events of each call counted after it.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace bench {

struct EngineCall {
  vossel::storage::EventChannel channel = vossel::storage::make_event_channel();
  std::shared_ptr<vossel::storage::ExecutionContext> context = [this] {
    auto c = std::make_shared<vossel::storage::ExecutionContext>();
    c->event_sender = channel.handle();
    return c;
  }();
  // Four threads unless a benchmark asks for more (the engine's runtime has
  // one worker per processor).
  explicit EngineCall(std::size_t threads = 4) : pool(threads) {}
  asio::thread_pool pool;
  // Events of the last call whose kind is `counted_kind` (none counted while
  // it is 0).
  std::uint32_t counted_kind = 0;
  std::size_t counted = 0;

  template <class T>
  T run(asio::awaitable<T> aw) {
    auto done = asio::co_spawn(pool, vossel::storage::carry_detail::run_with_context<T>(context, std::move(aw)),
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
