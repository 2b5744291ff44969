/*
 * Asks a remote server for its environment and reports whether it names an authentication URL. The
 * work is a coroutine that runs on a private single-threaded runtime, and three entry points
 * differ in how they wait: without limit, up to a time limit, or by suspending a calling
 * coroutine. Failures come back as text in the `expected`, with thrown standard exceptions
 * converted to the same form.
 */
#include "tw2/vossel/read_server_probe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>

#include "vossel/grpc/environment_client.hpp"
#include "vossel/remote/remote_protocol.hpp"

namespace tw2::vossel {

namespace {

using ProbeAnswer = std::expected<bool, std::string>;

// Three steps, each ending the probe with its own error prefix: parse the URL, obtain a client
// from the protocol it resolves to, fetch the configuration. The answer is false both when the URL
// is absent and when it is present but empty. The address is taken by value because the coroutine
// outlives the caller's argument across suspensions.
asio::awaitable<ProbeAnswer> probe_environment_steps(std::string remote_url) {
  auto resolved = ::vossel::remote::resolve_remote_address(remote_url);
  if (!resolved) co_return std::unexpected("parsing remote url: " + resolved.error().display());
  auto client = co_await resolved->protocol->environment_client(resolved->text);
  if (!client) co_return std::unexpected("fetching environment: " + client.error().display());
  auto config = co_await (*client)->get();
  if (!config) co_return std::unexpected("getting environment config: " + config.error().display());
  const auto& auth_url = config->endpoint.auth_url;
  co_return auth_url.has_value() && !auth_url->empty();
}

// The probes' own runtime: one thread, started on first use and kept for the
// life of the process, so a probe given up can still finish without anyone
// waiting for it. Never destroyed: completions may arrive during exit.
asio::io_context& probe_runtime() {
  static asio::io_context* context = [] {
    auto* ctx = new asio::io_context(1);
    // The guard counts as outstanding work, so `run()` does not return while no probe is pending.
    // Without it the thread would end when idle and later probes would never start.
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *context;
}

asio::awaitable<ProbeAnswer> guarded_probe(std::string remote_url) {
  ProbeAnswer result = std::unexpected(std::string("getting environment config: the probe ended without an answer"));
  try {
    result = co_await probe_environment_steps(std::move(remote_url));
  } catch (const std::exception& e) {
    result = std::unexpected("getting environment config: " + std::string(e.what()));
  }
  co_return result;
}

// Starts a probe and returns at once. The coroutine shares ownership of the promise, so it can
// still deliver its answer after the caller has dropped the future.
std::shared_future<ProbeAnswer> start_probe(std::string_view remote_url) {
  auto promise = std::make_shared<std::promise<ProbeAnswer>>();
  std::shared_future<ProbeAnswer> answer = promise->get_future().share();
  // The lambda captures nothing on purpose: parameters are copied into the coroutine frame, while
  // captures would live in the lambda object, which is gone once `start_probe` returns.
  auto body = [](std::string url, std::shared_ptr<std::promise<ProbeAnswer>> out) -> asio::awaitable<void> {
    out->set_value(co_await guarded_probe(std::move(url)));
  };
  asio::co_spawn(probe_runtime(), body(std::string(remote_url), promise), asio::detached);
  return answer;
}

}  // namespace

// Blocks the calling thread until the probe ends. It must not be called from the probe runtime's
// own thread, which would then be waiting for work that only it can run.
std::expected<bool, std::string> probe_server_environment(std::string_view remote_url) {
  return start_probe(remote_url).get();
}

// An empty optional means no answer within `limit`, as distinct from an error inside the
// `expected`. The probe itself is not stopped and finishes in the background.
std::optional<std::expected<bool, std::string>> probe_server_environment_within(std::string_view remote_url,
                                                                                 std::chrono::milliseconds limit) {
  std::shared_future<ProbeAnswer> answer = start_probe(remote_url);
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Suspends the caller instead of blocking it: the probe runs on the private runtime, and the
// awaiting coroutine resumes on its own executor.
asio::awaitable<std::expected<bool, std::string>> probe_server_environment_async(std::string remote_url) {
  auto answer = co_await asio::co_spawn(probe_runtime(), guarded_probe(std::move(remote_url)), asio::use_awaitable);
  co_return answer;
}

}  // namespace tw2::vossel
