#pragma once
// Cooperative cancellation shared between the code that starts work and the work.
//
// A token is a cheap handle to shared state; copies observe the same state.
// A child token is cancelled with its parent but can be cancelled on its own.
// Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>

namespace tw2::vcs {

class CancellationToken {
 public:
  struct State;  // shared cancellation state (defined in the source)

  // A fresh token that nothing else holds.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is (at once if it already is).
  CancellationToken child_token() const;

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // if it already is). The callback runs on the cancelling thread and must not
  // block. Destroying the registration removes the callback; while the
  // callback runs on another thread, the destruction waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class CancellationToken;
    std::weak_ptr<CancellationToken::State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tw2::vcs
