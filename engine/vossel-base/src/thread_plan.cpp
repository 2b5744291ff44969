#include "vossel/base/thread_plan.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vossel::base {

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    // Bytes that are not digits never parse, so invalid text counts as unset.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::uint64_t> parse_thread_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

EngineThreadPlan default_thread_plan(const EnvReader& env, std::optional<std::size_t> processors,
                                     std::size_t syscall_pool_size) {
  EngineThreadPlan plan;
  plan.workers = std::max<std::size_t>(processors.value_or(1), 2);
  plan.blocking = 3;
  auto net = parse_thread_count(env("VOSSEL_NET_THREADS"));
  plan.net = net ? static_cast<std::size_t>(*net) : 2;
  plan.syscall_pool = std::max<std::size_t>(syscall_pool_size, 2);
  return plan;
}

EngineThreadPlan cap_thread_plan(EngineThreadPlan plan, std::optional<std::uint64_t> max_threads) {
  // Summed wide: a count read from the environment may be near 2^64, and a
  // wrapped total would let such a plan pass the cap uncut.
  const unsigned __int128 total = static_cast<unsigned __int128>(plan.workers) + plan.blocking +
                                  plan.net + plan.syscall_pool;
  if (!max_threads || total <= *max_threads) return plan;
  const unsigned __int128 budget = *max_threads;
  std::array<std::size_t*, 4> counts{&plan.workers, &plan.blocking, &plan.net, &plan.syscall_pool};
  std::array<std::size_t, 4> share{};
  std::array<unsigned __int128, 4> remainder{};
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned __int128 scaled = budget * *counts[i];
    share[i] = std::max<std::size_t>(static_cast<std::size_t>(scaled / total), 2);
    remainder[i] = scaled % total;
  }
  auto sum = [&] {
    unsigned __int128 s = 0;
    for (auto v : share) s += v;
    return s;
  };
  // Over budget because of the floor of 2: take from the largest share above 2,
  // the later one in plan order on ties.
  while (sum() > budget) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < 4; ++i)
      if (share[i] > 2 && (!pick || share[i] >= share[*pick])) pick = i;
    if (!pick) break;
    --share[*pick];
  }
  // Under budget: give to the largest remainder, later one on ties.
  while (sum() < budget) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < 4; ++i)
      if (remainder[i] >= remainder[pick]) pick = i;
    if (remainder[pick] == 0) break;
    ++share[pick];
    remainder[pick] = 0;
  }
  for (std::size_t i = 0; i < 4; ++i) *counts[i] = share[i];
  return plan;
}

EngineThreadPlan engine_thread_plan(const EnvReader& env, std::optional<std::size_t> processors,
                                    std::size_t syscall_pool_size) {
  auto plan = default_thread_plan(env, processors, syscall_pool_size);
  return cap_thread_plan(plan, parse_thread_count(env("VOSSEL_MAX_THREADS")));
}

std::vector<std::string> retired_thread_variables(const EnvReader& env) {
  std::vector<std::string> present;
  for (std::string_view name :
       {"VOSSEL_WORKER_THREADS", "VOSSEL_BLOCKING_THREADS", "VOSSEL_COMPUTE_THREADS"}) {
    // Present in any form counts, whatever the value.
    if (env(name)) present.emplace_back(name);
  }
  return present;
}

}  // namespace vossel::base
