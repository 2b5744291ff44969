#pragma once
// The sign-in retry around operations that talk to the server: before the
// operation a token is made sure of (minted, or the user signs in), and after
// an authentication failure the sign-in is renewed once and the operation
// runs a second time. The operation runs at most twice per call; the second
// run is never tested for an authentication failure.
//
// Runs inside the calling task; each hook call and each run is awaited
// before the next step. The hooks are read once at the start of a call.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/sign_in_helpers.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// An authentication failure: a wrapped error whose code is "not_authorized"
// or "not_authenticated", or a display text holding one of the engine's
// sign-in phrases (case-sensitive).
bool is_auth_error(const vcs::VcsError& error);

enum class RetryInstance : std::uint8_t {
  Sync,         // reachability pre-check, both hooks, explained result
  Push,         // the same
  RemoteHeads,  // online pre-check, the auth hook only, result unchanged
};

// What the rule consults besides the service; the defaults are the real ones.
struct RetryEnvironment {
  // The sync and push pre-check ("No network connection", "Could not reach
  // the Vossel server at {}."); default: the back end's reachability gate.
  std::function<std::expected<void, vcs::VcsError>(const std::filesystem::path& root)> server_check;
  // The remote-heads pre-check; default: the back end's offline test.
  std::function<bool()> machine_offline;
  // The final step's queries; none: failures pass unexplained.
  SignInQueries* explain = nullptr;
};

// The real pre-checks, no explaining queries.
RetryEnvironment default_retry_environment();

namespace retry_detail {
std::expected<void, vcs::VcsError> run_pre_check(RetryInstance instance, const VosselService& service,
                                                 const RetryEnvironment& environment);
inline void log_debug(std::string_view message, std::string_view hook_text) {
  std::string text(message);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, hook_text);
  logging::log(logging::Level::Debug, "app", text);
}
}  // namespace retry_detail

// `operation` is started afresh for every run.
template <class T>
asio::awaitable<std::expected<T, vcs::VcsError>> retry_after_auth_refresh(
    VosselService& service, RetryInstance instance,
    std::function<asio::awaitable<std::expected<T, vcs::VcsError>>()> operation, RetryEnvironment environment) {
  using Result = std::expected<T, vcs::VcsError>;
  auto checked = retry_detail::run_pre_check(instance, service, environment);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  const std::shared_ptr<const AuthHook> auth = service.auth_hook_handle();
  const std::shared_ptr<const LoginHook> login =
      instance == RetryInstance::RemoteHeads ? nullptr : service.login_hook_handle();
  bool signed_in_here = false;
  std::optional<Result> result;

  if (auth && *auth) {
    auto minted = co_await (*auth)(false);
    if (!minted) {
      const std::string mint_text = minted.error().display();
      if (login && *login) {
        retry_detail::log_debug("vossel mint unavailable before op ({}); asking for a login instead", mint_text);
        auto logged_in = co_await (*login)();
        if (logged_in) {
          signed_in_here = *logged_in;
        } else {
          result = Result(std::unexpected(vcs::VcsError::internal(logged_in.error().display())));
        }
      } else {
        result = Result(std::unexpected(vcs::VcsError::internal(mint_text)));
      }
    }
  }

  if (!result) {
    auto first = co_await operation();
    if (first || !is_auth_error(first.error())) {
      result = std::move(first);
    } else {
      vcs::VcsError kept = std::move(first.error());
      bool try_login = true;
      if (auth && *auth) {
        auto reminted = co_await (*auth)(true);
        if (reminted) {
          auto second = co_await operation();
          result = std::move(second);
          try_login = false;
        } else if (login && *login) {
          retry_detail::log_debug("vossel re-mint failed ({}); trying a login at the Vossel server",
                                  reminted.error().display());
        } else {
          result = Result(std::unexpected(vcs::VcsError::internal(reminted.error().display())));
          try_login = false;
        }
      }
      if (try_login) {
        if (!login || !*login || signed_in_here) {
          result = Result(std::unexpected(std::move(kept)));
        } else {
          auto logged_in = co_await (*login)();
          if (!logged_in) {
            result = Result(std::unexpected(vcs::VcsError::internal(logged_in.error().display())));
          } else if (*logged_in) {
            auto second = co_await operation();
            result = std::move(second);
          } else {
            result = Result(std::unexpected(std::move(kept)));
          }
        }
      }
    }
  }

  if (instance == RetryInstance::RemoteHeads || !environment.explain || *result) co_return std::move(*result);
  auto explained = co_await explain_engine_failure(*environment.explain, std::move(result->error()), service.root());
  co_return std::unexpected(std::move(explained));
}

inline constexpr std::chrono::milliseconds kRemoteBranchListLimit{3000};
inline constexpr std::string_view kRemoteBranchListTimedOut = "vossel: remote branch list timed out";

// The server's branch listing, bounded to `limit` from the call. The listing
// runs on a thread of its own, so a late answer cannot hold the caller; the
// caller's executor is kept alive until that thread is done.
asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> list_remote_branches_timed(
    SharedVosselProvider provider, std::chrono::milliseconds limit = kRemoteBranchListLimit);

// Identifier -> head of each listed branch (a later record of one identifier
// replaces an earlier one).
std::map<std::string, std::string> remote_heads_from_listing(const std::vector<vossel::BranchEntry>& listing);

// The remote-heads instance of the rule: the timed listing replaces the
// service's remote heads; a failed or late listing keeps the old ones.
asio::awaitable<std::expected<void, vcs::VcsError>> refresh_remote_heads(
    VosselService& service, SharedVosselProvider provider, RetryEnvironment environment = default_retry_environment(),
    std::chrono::milliseconds limit = kRemoteBranchListLimit);

}  // namespace tw2::vossel_service
