#include "vossel/auth/request_task.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "vossel/auth/oidc_flows.hpp"
#include "vossel/base/runtime.hpp"

namespace vossel::auth {
namespace {

std::atomic<ContextCapture> g_capture{nullptr};

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void install_request_context_capture(ContextCapture capture) {
  ContextCapture expected = nullptr;
  g_capture.compare_exchange_strong(expected, capture);
}

void start_request_task(std::move_only_function<void()> body,
                        std::move_only_function<void(std::optional<std::string> failure)> done) {
  const ContextCapture capture = g_capture.load();
  std::optional<ContextRunner> runner;
  if (capture) runner.emplace(capture());
  auto shared = std::make_shared<std::move_only_function<void(std::optional<std::string>)>>(std::move(done));
  auto task = [runner = std::move(runner), scope = base::current_token_store_scope(), deadline = flow_call_deadline(),
               body = std::move(body), shared]() mutable {
    std::optional<std::string> failure;
    auto guarded = [&] {
      try {
        std::optional<base::TokenStoreScopeGuard> scoped;
        if (scope) scoped.emplace(scope);
        std::optional<FlowCallDeadline> cut_off;
        if (deadline) cut_off.emplace(*deadline);
        body();
      } catch (...) {
        failure = failure_text(std::current_exception());
      }
    };
    if (runner) {
      try {
        (*runner)(guarded);
      } catch (...) {
        failure = failure_text(std::current_exception());
      }
    } else {
      guarded();
    }
    // The body's captures go before the caller hears of the end.
    body = nullptr;
    (*shared)(std::move(failure));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    (*shared)("the task could not be started: " + std::string(e.what()));
  }
}

}  // namespace vossel::auth
