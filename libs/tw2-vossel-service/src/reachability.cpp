#include "tw2/vossel_service/reachability.hpp"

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
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// A probe left running past its limit can wait on a server that is gone for
// minutes (the engine reconnects): it runs here, never on the caller's
// executor, so the caller's pool is never held until it ends. Never
// destroyed: a late probe may still complete during exit.
asio::thread_pool& detached_probe_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return *pool;
}

// The timer is only touched on the strand, and lives only as long as the
// race's waiter: a probe that answers after the limit holds the answer
// record alone, so it never outlives (or touches) the caller's executor.
struct ProbeRace {
  explicit ProbeRace(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

// Lock: `mutex` guards the fields; while `waiting` holds, the waiter keeps
// the race alive, so the probe may wake it through `race`.
struct ProbeAnswer {
  std::mutex mutex;
  bool waiting = true;
  std::optional<bool> answered_ok;
  std::weak_ptr<ProbeRace> race;
};

asio::awaitable<bool> run_probe_race(std::shared_ptr<ProbeRace> race, std::string address,
                                     std::chrono::steady_clock::time_point deadline, SignInProbe probe) {
  race->timer.expires_at(deadline);
  auto answer = std::make_shared<ProbeAnswer>();
  answer->race = race;
  asio::co_spawn(
      detached_probe_pool(),
      [answer, deadline, address = std::move(address), probe = std::move(probe)]() -> asio::awaitable<void> {
        auto answered = co_await probe(address);
        // The waiter's timer may have expired without having run yet: the
        // clock, not the order of the two wake-ups, says whether it was in time.
        const bool in_time = std::chrono::steady_clock::now() < deadline;
        std::lock_guard lock(answer->mutex);
        if (!answer->waiting) co_return;  // a late answer is dropped
        answer->answered_ok = in_time && answered.has_value();
        if (auto waiter = answer->race.lock()) asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
      },
      asio::detached);
  bool answered = false;
  {
    std::lock_guard lock(answer->mutex);
    answered = answer->answered_ok.has_value();
  }
  std::error_code ec;
  // The probe may have answered already, before the wait began.
  if (!answered) co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(answer->mutex);
  answer->waiting = false;
  co_return answer->answered_ok.value_or(false);
}

}  // namespace

void record_reachability(std::string_view address, bool reachable) {
  if (reachable)
    vossel::mark_remote_reachable(address);
  else
    vossel::mark_remote_unreachable(std::string(address));
}

bool is_known_unreachable(std::string_view address) { return vossel::is_remote_marked_unreachable(address); }

asio::awaitable<bool> probe_reachability(std::string address, std::chrono::nanoseconds limit, SignInProbe probe) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<ProbeRace>(strand);
  const bool ok = co_await asio::co_spawn(strand, run_probe_race(race, std::move(address), deadline, std::move(probe)),
                                          asio::use_awaitable);
  co_return ok;
}

std::string build_interface_remote_url(std::string_view address) {
  std::string_view rest = address;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

}  // namespace tw2::vossel_service
