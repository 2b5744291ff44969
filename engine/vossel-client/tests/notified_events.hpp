#pragma once
// The events of one notification subscription's callback, gathered for a
// test that waits until a kind arrives.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/events.hpp"

namespace vossel::client::test {

// Events of one subscription's callback, for a test that waits for a kind.
class NotifiedEvents {
 public:
  VosselEventCallback callback() {
    return [state = state_](const VosselEvent& event) {
      {
        std::lock_guard guard(state->lock);
        state->events.push_back(event);
      }
      state->changed.notify_all();
    };
  }
  // Waits until `count` events of `kind` arrived; false after two minutes.
  bool wait_for(std::uint32_t kind, std::size_t count = 1) {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::minutes(2), [&] { return count_locked(kind) >= count; });
  }
  std::size_t count(std::uint32_t kind) {
    std::lock_guard guard(state_->lock);
    return count_locked(kind);
  }
  std::vector<VosselEvent> events() {
    std::lock_guard guard(state_->lock);
    return state_->events;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<VosselEvent> events;  // guarded by lock
  };
  std::size_t count_locked(std::uint32_t kind) const {
    return static_cast<std::size_t>(std::count_if(state_->events.begin(), state_->events.end(),
                                                  [kind](const VosselEvent& e) { return e.kind == kind; }));
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vossel::client::test
