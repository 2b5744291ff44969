#include "tw2/vossel_service/sign_in_retry.hpp"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/reachability.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

constexpr std::string_view kAuthTexts[] = {"NotAuthenticated",
                                           "NotAuthorized",
                                           "Not authorized",
                                           "authorization header required",
                                           "does not have valid authentication credentials",
                                           "No token stored"};

using Listing = std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>;

// Both sides on one strand, as in the reachability probe.
struct ListingRace {
  explicit ListingRace(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::optional<Listing> answer;
  bool timed_out = false;
};

asio::awaitable<Listing> run_listing_race(std::shared_ptr<ListingRace> race, RemoteBranchLister lister,
                                          std::chrono::steady_clock::time_point deadline) {
  race->timer.expires_at(deadline);
  asio::co_spawn(
      race->strand,
      [race, lister = std::move(lister)]() -> asio::awaitable<void> {
        auto listed = co_await lister();
        if (race->timed_out) co_return;
        race->answer = std::move(listed);
        race->timer.cancel();
      },
      asio::detached);
  std::error_code ec;
  if (!race->answer) co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (race->answer) co_return std::move(*race->answer);
  race->timed_out = true;
  co_return Listing(std::unexpected(vcs::VcsError::internal("vossel: remote branch list timed out")));
}

}  // namespace

namespace retry_detail {

vcs::VcsError hook_failure(const vcs::VcsError& hook_error) { return vcs::VcsError::internal(hook_error.display()); }

void debug_hook_failure(std::string_view head, const vcs::VcsError& hook_error, std::string_view tail) {
  logging::log(logging::Level::Debug, "app", std::string(head) + hook_error.display() + std::string(tail));
}

}  // namespace retry_detail

bool is_auth_error(const vcs::VcsError& error) {
  if (vossel::is_authorization_failure(error)) return true;
  const std::string text = error.display();
  for (std::string_view needle : kAuthTexts)
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

asio::awaitable<std::expected<void, vcs::VcsError>> ensure_server_reachable(VosselService& service,
                                                                            SignInQueries& queries) {
  if (auto online = vossel::check_network_available(); !online) co_return online;
  const auto address = vossel::configured_remote_url(service.root());
  if (!address || !is_known_unreachable(*address)) co_return std::expected<void, vcs::VcsError>{};
  SignInProbe probe = [&queries](std::string a) { return queries.probe_server_sign_in(std::move(a)); };
  const bool reached = co_await probe_reachability(*address, std::chrono::seconds(6), probe);
  if (!reached) co_return std::unexpected(vossel::server_unreachable_error(*address));
  record_reachability(*address, true);
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<Listing> list_remote_branches_timed(RemoteBranchLister lister, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<ListingRace>(strand);
  auto listed = co_await asio::co_spawn(strand, run_listing_race(race, std::move(lister), deadline), asio::use_awaitable);
  co_return listed;
}

asio::awaitable<std::expected<void, vcs::VcsError>> refresh_remote_heads(VosselService& service, SignInQueries& queries,
                                                                         RemoteBranchLister lister) {
  EngineOperation<std::monostate> operation = [&service, lister]() -> asio::awaitable<std::expected<std::monostate, vcs::VcsError>> {
    auto listed = co_await list_remote_branches_timed(lister);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::map<std::string, std::string> heads;
    for (const VosselBranchSummary& b : *listed) heads.insert_or_assign(b.id, b.head);
    service.state().replace_remote_heads(heads);
    co_return std::monostate{};
  };
  auto done = co_await retry_after_auth_refresh<std::monostate>(service, queries, RetryInstance::RemoteHeads, operation);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, vcs::VcsError>{};
}

}  // namespace tw2::vossel_service
