#pragma once
// The sign-in retry around engine operations that talk to the server: before
// the operation a token is made sure of (minted, or the user signs in); after
// an authentication failure the sign-in is renewed once and the operation
// runs a second time. Runs inside the calling task; nothing in parallel.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/sign_in_helpers.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The wrapped code "not_authorized" or "not_authenticated", or a display text
// holding "NotAuthenticated", "NotAuthorized", "Not authorized",
// "authorization header required", "does not have valid authentication
// credentials" or "No token stored" (case-sensitive).
bool is_auth_error(const vcs::VcsError& error);

// The back end's own pre-check of its server calls, for the project's
// working copy: "No network connection" when the machine is offline; "Could
// not reach the Vossel server at {}." when the project's server is recorded
// unreachable and a probe of 6 seconds does not reach it (a probe that does
// records it reachable again). Blocks the calling thread for the probe.
std::expected<void, vcs::VcsError> ensure_server_reachable(const VosselService& service);

enum class RetryInstance : std::uint8_t {
  Sync,         // both hooks; reachability pre-check; failures explained
  Push,         // as Sync
  RemoteHeads,  // the token hook only; online pre-check; failures unchanged
};

template <class T>
using EngineOperation = std::function<asio::awaitable<std::expected<T, vcs::VcsError>>()>;

namespace retry_detail {
vcs::VcsError hook_failure(const vcs::VcsError& hook_error);
void debug_hook_failure(std::string_view format_head, const vcs::VcsError& hook_error, std::string_view format_tail);
}  // namespace retry_detail

// Runs `operation` (at most twice) under the rule of `instance`.
template <class T>
asio::awaitable<std::expected<T, vcs::VcsError>> retry_after_auth_refresh(VosselService& service,
                                                                          SignInQueries& queries,
                                                                          RetryInstance instance,
                                                                          EngineOperation<T> operation) {
  using Result = std::expected<T, vcs::VcsError>;
  const bool explains = instance != RetryInstance::RemoteHeads;
  if (explains) {
    auto reachable = ensure_server_reachable(service);
    if (!reachable) co_return Result(std::unexpected(std::move(reachable.error())));
  } else if (auto online = vossel::check_network_available(); !online) {
    co_return Result(std::unexpected(std::move(online.error())));
  }
  const auto auth = service.auth_hook_handle();
  const auto login = explains ? service.login_hook_handle() : nullptr;
  bool signed_in_now = false;

  auto finish = [&](Result result) -> asio::awaitable<Result> {
    if (!explains) co_return result;
    auto explained = co_await explain_operation_result<T>(queries, service, std::move(result));
    co_return explained;
  };

  if (auth) {
    auto minted = co_await (*auth)(false);
    if (!minted) {
      if (!login) {
        Result failed(std::unexpected(retry_detail::hook_failure(minted.error())));
        auto done = co_await finish(std::move(failed));
        co_return done;
      }
      retry_detail::debug_hook_failure("vossel mint unavailable before op (", minted.error(),
                                       "); asking for a login instead");
      auto logged_in = co_await (*login)(false);
      if (!logged_in) {
        Result failed(std::unexpected(retry_detail::hook_failure(logged_in.error())));
        auto done = co_await finish(std::move(failed));
        co_return done;
      }
      signed_in_now = *logged_in;
    }
  }

  Result first = co_await operation();
  if (first || !is_auth_error(first.error())) {
    auto done = co_await finish(std::move(first));
    co_return done;
  }
  if (auth) {
    auto reminted = co_await (*auth)(true);
    if (reminted) {
      Result second = co_await operation();
      auto done = co_await finish(std::move(second));
      co_return done;
    }
    if (!login) {
      Result failed(std::unexpected(retry_detail::hook_failure(reminted.error())));
        auto done = co_await finish(std::move(failed));
      co_return done;
    }
    retry_detail::debug_hook_failure("vossel re-mint failed (", reminted.error(),
                                     "); trying a login at the Vossel server");
  }
  if (!login || signed_in_now) {
    auto done = co_await finish(std::move(first));
    co_return done;
  }
  auto logged_in = co_await (*login)(true);
  if (!logged_in) {
    Result failed(std::unexpected(retry_detail::hook_failure(logged_in.error())));
        auto done = co_await finish(std::move(failed));
    co_return done;
  }
  if (!*logged_in) {
    auto done = co_await finish(std::move(first));
    co_return done;
  }
  Result second = co_await operation();
  auto done = co_await finish(std::move(second));
  co_return done;
}

// The back end's listing of the server's branches. It is called once, on
// the caller's side; the listing it gives must own what it uses: one given
// up at its limit runs on after the caller has returned.
using RemoteBranchLister = std::function<asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>>()>;

// The listing, or "vossel: remote branch list timed out" when it takes longer
// than `limit` (3 seconds for the service). The listing runs on a thread of
// its own, so a blocking one does not hold the waiter; one still running at
// the limit goes on detached, its answer dropped, holding nothing of the
// caller's executor.
asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> list_remote_branches_timed(
    RemoteBranchLister lister, std::chrono::nanoseconds limit = std::chrono::seconds(3));

// The remote-heads instance of the rule: the timed listing's identifiers and
// heads replace the service's remote heads; a failure keeps the old ones.
asio::awaitable<std::expected<void, vcs::VcsError>> refresh_remote_heads(VosselService& service, SignInQueries& queries,
                                                                         RemoteBranchLister lister);

}  // namespace tw2::vossel_service
