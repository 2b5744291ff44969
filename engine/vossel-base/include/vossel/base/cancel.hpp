#pragma once
// Explicit cancellation for engine work: a caller holds a CancelSource and hands
// CancelTokens to the work it starts; the work checks the token at its await
// points (or registers a callback) and stops early when it has been cancelled.
// No asio here; the awaiting helpers are in cancel_await.hpp.

#include <functional>
#include <memory>
#include <stop_token>

namespace vossel::base {

class CancelToken;

// Keeps a callback registered on a token; unregisters it when destroyed.
// Destruction waits for a callback that is running on another thread, so the
// callback may safely refer to objects that outlive the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

// A read-only view of one cancellation request. Cheap to copy; safe to use
// from any thread. A default-constructed token can never be cancelled.
class CancelToken {
 public:
  CancelToken() = default;

  // True once the source has been cancelled; never goes back to false.
  bool is_cancelled() const noexcept { return token_.stop_requested(); }

  // False for a token that no source can ever cancel.
  bool can_be_cancelled() const noexcept { return token_.stop_possible(); }

  // Runs `callback` once when the source is cancelled: at once on this thread
  // when it already is, otherwise on the thread that cancels. The callback must
  // not throw and should be short (it runs inside cancel()).
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const {
    return CancelRegistration(
        std::make_unique<CancelRegistration::Callback>(token_, std::move(callback)));
  }

 private:
  friend class CancelSource;
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}
  std::stop_token token_;
};

// Owns one cancellation request. Copies share the same request.
class CancelSource {
 public:
  CancelSource() = default;

  CancelToken token() const noexcept { return CancelToken(source_.get_token()); }

  // Requests cancellation; returns true for the call that made the request.
  // Registered callbacks run on this thread before it returns.
  bool cancel() noexcept { return source_.request_stop(); }

  bool is_cancelled() const noexcept { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

}  // namespace vossel::base
