/*
 * Checks how thread counts are derived from a processor count, a pool size and environment
 * variables, and how a cap shrinks the result. Variables reach the code through a reader function,
 * so these tests pass an in-memory map and leave the process environment alone. Parsing comes
 * first, then uncapped plans, then the cap, and finally retired variables, which are reported but
 * change no count. Plans are written in the order workers, blocking, net, syscall_pool.
 */
#include "vossel/base/thread_plan.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vossel::base {
namespace {

// The returned reader owns the map, so it can outlive this call. A missing name gives nullopt
// while a variable set to nothing gives "", a difference the retired-variable test relies on.
EnvReader fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ThreadPlan, ParseThreadCount) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},  {"+", std::nullopt},
      {"-4", std::nullopt},         {"4x", std::nullopt}, {"0", std::nullopt},
      {" 4", std::nullopt},         {"+4", 4},            {"4", 4},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"++4", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_thread_count(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(got, c.want) << c.value.value_or("<unset>");
  }
}

TEST(ThreadPlan, DefaultsOnEightProcessors) {
  auto plan = engine_thread_plan(fake_env({}), 8, 16);
  EXPECT_EQ(plan, (EngineThreadPlan{8, 3, 2, 16}));
  EXPECT_EQ(main_blocking_threads(plan), 2u);
}

TEST(ThreadPlan, UnknownProcessorCountPlansTwoWorkers) {
  EXPECT_EQ(engine_thread_plan(fake_env({}), std::nullopt, 4).workers, 2u);
  // One processor is raised to two workers, and on the next line a pool size of 1 is raised to 2
  // as well.
  EXPECT_EQ(engine_thread_plan(fake_env({}), 1, 4).workers, 2u);
  EXPECT_EQ(engine_thread_plan(fake_env({}), 1, 1).syscall_pool, 2u);
}

TEST(ThreadPlan, NetThreadsFromEnvironment) {
  struct Case {
    const char* value;
    std::size_t net;
  };
  // Values that don't parse, and 0, fall back to the default of 2. "1" is taken as given: the
  // minimum of 2 seen under a cap does not apply here.
  const Case cases[] = {{"+4", 4}, {"4", 4}, {"-4", 2}, {"4x", 2}, {"0", 2}, {"", 2}, {"1", 1}};
  for (const auto& c : cases) {
    auto plan = engine_thread_plan(fake_env({{"VOSSEL_NET_THREADS", c.value}}), 8, 16);
    EXPECT_EQ(plan.net, c.net) << c.value;
  }
}

TEST(ThreadPlan, MaxThreadsCap) {
  struct Case {
    std::size_t processors, pool;
    const char* max;
    EngineThreadPlan want;
    const char* net = nullptr;
  };
  const Case cases[] = {
      {10, 16, "12", {3, 2, 2, 5}},    // the floor of 2 pushes the sum over; the pool gives one back
      {8, 16, "0", {8, 3, 2, 16}},     // 0 means no cap
      {8, 16, "", {8, 3, 2, 16}},      // empty means no cap
      {8, 16, "29", {8, 3, 2, 16}},    // already within the budget
      {8, 16, "100", {8, 3, 2, 16}},
      {8, 16, "5", {2, 2, 2, 2}},      // below 8 every count stays at 2
      {8, 16, "7", {2, 2, 2, 2}},
      {8, 16, "20", {5, 2, 2, 11}},    // 5.5/2.07/1.38/11.03: remainders decide
      // A total beyond 64 bits is still cut to the budget.
      {10, 16, "40", {2, 2, 34, 2}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars{{"VOSSEL_MAX_THREADS", c.max}};
    // A null net leaves the variable unset rather than empty. In the row that sets it, adding the
    // other counts to 18446744073709551615 in 64 bits would wrap to a small number that seems to
    // fit within 40.
    if (c.net) vars["VOSSEL_NET_THREADS"] = c.net;
    auto plan = engine_thread_plan(fake_env(vars), c.processors, c.pool);
    EXPECT_EQ(plan, c.want) << "max " << c.max << " got " << plan.workers << "," << plan.blocking
                            << "," << plan.net << "," << plan.syscall_pool;
  }
}

TEST(ThreadPlan, CapSumsToBudgetWhenPossible) {
  // The uncapped sum is 12 + 3 + 2 + 16 = 33, so budgets 34 to 40 change nothing. The loop starts
  // at 8 because four counts of at least 2 can't add up to less.
  for (std::uint64_t m = 8; m <= 40; ++m) {
    auto plan = cap_thread_plan({12, 3, 2, 16}, m);
    EXPECT_EQ(plan.total(), std::min<std::size_t>(m, 33)) << m;
    EXPECT_GE(plan.workers, 2u);
    EXPECT_GE(plan.blocking, 2u);
    EXPECT_GE(plan.net, 2u);
    EXPECT_GE(plan.syscall_pool, 2u);
  }
}

TEST(ThreadPlan, RetiredVariablesAreReportedInOrderWhateverTheirValue) {
  // The map sorts COMPUTE before WORKER, so the expected order must come from the function's own
  // list. The empty value shows that being set is enough.
  auto env = fake_env({{"VOSSEL_COMPUTE_THREADS", "abc"}, {"VOSSEL_WORKER_THREADS", ""}});
  EXPECT_EQ(retired_thread_variables(env),
            (std::vector<std::string>{"VOSSEL_WORKER_THREADS", "VOSSEL_COMPUTE_THREADS"}));
  // They size nothing.
  EXPECT_EQ(engine_thread_plan(env, 8, 16), engine_thread_plan(fake_env({}), 8, 16));
}

}  // namespace
}  // namespace vossel::base
