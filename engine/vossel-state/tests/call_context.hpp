#pragma once
// An engine call's context for tests: an execution context with its event
// channel, a runner that runs a task inside it, and the events it received.

#include <vector>

#include "state_test_support.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::state::test {

struct CallContext {
  storage::EventChannel channel = storage::make_event_channel();
  std::shared_ptr<storage::ExecutionContext> context = [this] {
    auto c = std::make_shared<storage::ExecutionContext>();
    c->event_sender = channel.handle();
    return c;
  }();

  // Runs `aw` inside the context on a small pool.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on_pool(storage::carry_detail::run_with_context<T>(context, std::move(aw)));
  }

  // Every event queued so far.
  std::vector<storage::EngineEvent> events() {
    std::vector<storage::EngineEvent> out;
    while (auto m = channel.receiver.try_receive()) out.push_back(std::move(m->event));
    return out;
  }
};

// The (state, path) of each event 102 in `events`.
inline std::vector<std::pair<int, std::string>> path_events(const std::vector<storage::EngineEvent>& events) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : events)
    if (auto p = e.payload_as<storage::PathStateEvent>()) out.emplace_back(p->state, std::string(p->path.view()));
  return out;
}

}  // namespace vossel::state::test
