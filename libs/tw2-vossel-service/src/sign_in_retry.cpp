#include "tw2/vossel_service/sign_in_retry.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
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

// The listing is a blocking engine call that can wait on a server that is
// gone for minutes: it runs here, never on the caller's executor, so the
// waiter wakes at its limit and no one (not the caller's io_context either)
// waits for a listing given up. Two threads: the notification loop and an
// action may list at once. Never destroyed: a late listing may still
// complete during exit.
asio::thread_pool& detached_listing_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return *pool;
}

// The timer is only touched on the strand and lives only as long as the
// waiter: a listing that answers after the limit holds the answer record
// alone, so it never outlives (or touches) the caller's executor.
struct ListingRace {
  explicit ListingRace(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

// Lock: `mutex` guards the fields; while `waiting` holds, the waiter keeps
// the race alive, so the listing may wake it through `race`.
struct ListingAnswer {
  std::mutex mutex;
  bool waiting = true;
  std::optional<Listing> listed;
  std::weak_ptr<ListingRace> race;
};

asio::awaitable<Listing> run_listing_race(std::shared_ptr<ListingRace> race, asio::awaitable<Listing> listing,
                                          std::chrono::steady_clock::time_point deadline) {
  race->timer.expires_at(deadline);
  auto answer = std::make_shared<ListingAnswer>();
  answer->race = race;
  asio::co_spawn(
      detached_listing_pool(),
      [answer, listing = std::move(listing)]() mutable -> asio::awaitable<void> {
        auto listed = co_await std::move(listing);
        std::lock_guard lock(answer->mutex);
        if (!answer->waiting) co_return;  // a late answer is dropped
        answer->listed = std::move(listed);
        if (auto waiter = answer->race.lock()) asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
      },
      asio::detached);
  bool answered = false;
  {
    std::lock_guard lock(answer->mutex);
    answered = answer->listed.has_value();
  }
  std::error_code ec;
  // The listing may have answered already, before the wait began.
  if (!answered) co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(answer->mutex);
  answer->waiting = false;
  if (answer->listed) co_return std::move(*answer->listed);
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

std::expected<void, vcs::VcsError> ensure_server_reachable(const VosselService& service) {
  return vossel::require_server_reachable(service.root());
}

asio::awaitable<Listing> list_remote_branches_timed(RemoteBranchLister lister, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<ListingRace>(strand);
  // Made here, while what the lister refers to is alive; it runs elsewhere.
  auto listing = lister();
  auto listed =
      co_await asio::co_spawn(strand, run_listing_race(race, std::move(listing), deadline), asio::use_awaitable);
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
