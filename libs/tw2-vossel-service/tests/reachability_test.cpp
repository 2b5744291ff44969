#include "tw2/vossel_service/reachability.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace tw2::vossel_service {
namespace {

using namespace std::chrono_literals;

TEST(Reachability, RecordIsASetOfAddresses) {
  const std::string a = "https://record-test.example:443";
  EXPECT_FALSE(is_known_unreachable(a));
  record_reachability(a, false);
  record_reachability(a, false);
  EXPECT_TRUE(is_known_unreachable(a));
  EXPECT_FALSE(is_known_unreachable("https://record-test.example"));
  record_reachability(a, true);
  EXPECT_FALSE(is_known_unreachable(a));
  record_reachability("https://never.example", true);
  EXPECT_FALSE(is_known_unreachable("https://never.example"));
}

TEST(Reachability, HostOfAnAddress) {
  for (auto [address, host] : {std::pair{"grpcs://vossel.example.org:8443/repo/x", "vossel.example.org"},
                               {"vossel.example.org", "vossel.example.org"},
                               {"vossel.example.org:99", "vossel.example.org"},
                               {"a://b://c/d", "b"},
                               {"/local/path", ""},
                               {"", ""}})
    EXPECT_EQ(build_interface_remote_url(address), host) << address;
}

// A probe that answers `answer` after `delay`.
SignInProbe delayed_probe(std::chrono::milliseconds delay, std::expected<bool, std::string> answer) {
  return [delay, answer](std::string) -> asio::awaitable<std::expected<bool, std::string>> {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return answer;
  };
}

TEST(Reachability, ProbeCountsOnlyAnAnswerWithinTheLimit) {
  struct Case {
    std::chrono::milliseconds delay;
    std::expected<bool, std::string> answer;
    bool reachable;
  };
  const Case cases[] = {
      {0ms, true, true},
      {0ms, false, true},  // answered without a sign-in provider: still reachable
      {5ms, true, true},
      {0ms, std::unexpected(std::string("fetching environment: refused")), false},
      {60'000ms, true, false},  // later than any stall of a loaded machine
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io, probe_reachability("https://s", 200ms, delayed_probe(c.delay, c.answer)),
                            asio::use_future);
    while (f.wait_for(0s) != std::future_status::ready) io.run_one();
    EXPECT_EQ(f.get(), c.reachable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // never waits out a late probe
  }
}

// Signals when the probe (and what it holds) is gone, after its answer was taken.
struct GoneSignal {
  std::promise<void> gone;
  ~GoneSignal() { gone.set_value(); }
};

// An answer that comes after the limit but before the caller has run its
// expired timer still counts for nothing.
TEST(Reachability, AnAnswerAfterTheLimitDoesNotCountBeforeTheTimerRuns) {
  auto signal = std::make_shared<GoneSignal>();
  auto gone = signal->gone.get_future();
  std::promise<void> started_promise;
  auto started = started_promise.get_future();
  SignInProbe late = [signal = std::move(signal), &started_promise, answer = delayed_probe(100ms, true)](
                         std::string a) -> asio::awaitable<std::expected<bool, std::string>> {
    started_promise.set_value();
    co_return co_await answer(std::move(a));
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, probe_reachability("https://late.example", 20ms, std::move(late)), asio::use_future);
  // Each handler runs whole: once the probe has started the caller waits on
  // its timer, which then is left unrun until the late answer is in.
  while (started.wait_for(0s) != std::future_status::ready) io.poll_one();
  gone.wait();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one();
  EXPECT_FALSE(f.get());
}

// A probe still running at the limit holds nothing of the caller's pool: a
// pool that joins after the race ended is not held until the probe ends (a
// probe of a server that is gone waits out the engine's reconnects).
TEST(Reachability, AProbeLeftRunningDoesNotHoldTheCallersPool) {
  asio::thread_pool pool(1);
  auto raced = asio::co_spawn(pool, probe_reachability("grpcs://held.example", 20ms, delayed_probe(20s, true)),
                              asio::use_future);
  EXPECT_FALSE(raced.get()) << "the limit ends the race";
  const auto joining = std::chrono::steady_clock::now();
  pool.join();
  EXPECT_LT(std::chrono::steady_clock::now() - joining, 10s) << "the pool joined while the probe still runs";
}

}  // namespace
}  // namespace tw2::vossel_service
