#include "tw2/vossel_service/sign_in_retry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "tw2/vossel/offline.hpp"

namespace tw2::vossel_service {

bool is_auth_error(const vcs::VcsError& error) {
  if (error.is<vcs::vcs_errors::CommandFailed>()) {
    const std::string_view code = error.code();
    if (code == "not_authorized" || code == "not_authenticated") return true;
  }
  static constexpr std::string_view kPhrases[] = {
      "NotAuthenticated",
      "NotAuthorized",
      "Not authorized",
      "authorization header required",
      "does not have valid authentication credentials",
      "No token stored",
  };
  const std::string text = error.display();
  for (std::string_view phrase : kPhrases)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

RetryEnvironment default_retry_environment() {
  RetryEnvironment environment;
  environment.server_check = [](const std::filesystem::path& root) { return vossel::require_server_reachable(root); };
  environment.machine_offline = [] { return vossel::is_machine_offline(); };
  return environment;
}

namespace retry_detail {

std::expected<void, vcs::VcsError> run_pre_check(RetryInstance instance, const VosselService& service,
                                                 const RetryEnvironment& environment) {
  if (instance == RetryInstance::RemoteHeads) {
    const bool offline = environment.machine_offline ? environment.machine_offline() : vossel::is_machine_offline();
    if (offline) return std::unexpected(vcs::VcsError::internal("No network connection"));
    return {};
  }
  if (environment.server_check) return environment.server_check(service.root());
  return vossel::require_server_reachable(service.root());
}

}  // namespace retry_detail

asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> list_remote_branches_timed(
    SharedVosselProvider provider, std::chrono::milliseconds limit) {
  using Listing = std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>;
  auto executor = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(asio::any_io_executor e) : timer(e) {}
    std::mutex mutex;
    std::optional<Listing> answer;  // guarded by mutex
    asio::steady_timer timer;       // used on the caller's executor only
  };
  auto shared = std::make_shared<Shared>(executor);
  shared->timer.expires_after(limit);
  auto keep_alive = asio::make_work_guard(executor);
  std::thread([shared, provider, keep_alive = std::move(keep_alive)]() mutable {
    asio::io_context io;
    auto future = asio::co_spawn(io, provider->provider_branch_list_remote(), asio::use_future);
    io.run();
    Listing answer = future.get();
    {
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
    }
    asio::post(keep_alive.get_executor(), [shared] { shared->timer.cancel(); });
    keep_alive.reset();
  }).detach();
  std::error_code ignored;
  co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(shared->mutex);
  if (shared->answer) co_return std::move(*shared->answer);
  co_return std::unexpected(vcs::VcsError::internal(std::string(kRemoteBranchListTimedOut)));
}

std::map<std::string, std::string> remote_heads_from_listing(const std::vector<vossel::BranchEntry>& listing) {
  std::map<std::string, std::string> heads;
  for (const vossel::BranchEntry& b : listing) heads.insert_or_assign(b.id, b.latest);
  return heads;
}

asio::awaitable<std::expected<void, vcs::VcsError>> refresh_remote_heads(VosselService& service,
                                                                         SharedVosselProvider provider,
                                                                         RetryEnvironment environment,
                                                                         std::chrono::milliseconds limit) {
  std::function<asio::awaitable<std::expected<void, vcs::VcsError>>()> operation =
      [&service, provider, limit]() -> asio::awaitable<std::expected<void, vcs::VcsError>> {
    auto listing = co_await list_remote_branches_timed(provider, limit);
    if (!listing) co_return std::unexpected(listing.error());
    service.state().replace_remote_heads(remote_heads_from_listing(*listing));
    co_return std::expected<void, vcs::VcsError>{};
  };
  auto refreshed = co_await retry_after_auth_refresh<void>(service, RetryInstance::RemoteHeads, std::move(operation),
                                                           std::move(environment));
  co_return refreshed;
}

}  // namespace tw2::vossel_service
