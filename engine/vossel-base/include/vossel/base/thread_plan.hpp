#pragma once
// The engine's one thread budget: how many threads the main runtime, its
// blocking allowance, the network runtime and the syscall pool get, and the
// cap that VOSSEL_MAX_THREADS puts on their sum. Pure functions over an
// environment reader so that every case can be tested without touching the
// process environment.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::base {

// Four counts, always handled in this order (the order breaks ties in the cap).
struct EngineThreadPlan {
  std::size_t workers = 0;       // main runtime worker threads
  std::size_t blocking = 0;      // main runtime blocking allowance (threads = max(blocking - 1, 1))
  std::size_t net = 0;           // network runtime worker threads
  std::size_t syscall_pool = 0;  // syscall pool threads

  std::size_t total() const { return workers + blocking + net + syscall_pool; }
  bool operator==(const EngineThreadPlan&) const = default;
};

// Reads one environment variable; nullopt when it is absent.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvReader process_env();

// A count from VOSSEL_NET_THREADS / VOSSEL_MAX_THREADS: decimal digits with at
// most one leading "+". Empty, a lone "+", a sign "-", any other character,
// 64-bit overflow and 0 all give nullopt (unset).
std::optional<std::uint64_t> parse_thread_count(std::optional<std::string_view> value);

// Plan before the cap: workers max(P, 2) (P = 1 when unknown), blocking 3,
// net from VOSSEL_NET_THREADS or 2, syscall_pool max(S, 2).
EngineThreadPlan default_thread_plan(const EnvReader& env, std::optional<std::size_t> processors,
                                     std::size_t syscall_pool_size);

// Shares the budget `max_threads` over the plan in proportion, never below 2
// per count; unchanged when the plan already fits. The sum may stay above the
// budget when every count is at the floor of 2.
EngineThreadPlan cap_thread_plan(EngineThreadPlan plan, std::optional<std::uint64_t> max_threads);

// default_thread_plan then the VOSSEL_MAX_THREADS cap.
EngineThreadPlan engine_thread_plan(const EnvReader& env, std::optional<std::size_t> processors,
                                    std::size_t syscall_pool_size);

// The retired variables present in `env`, in the order WORKER, BLOCKING,
// COMPUTE; each gets the line "{} is no longer used, size the runtime with VOSSEL_MAX_THREADS".
std::vector<std::string> retired_thread_variables(const EnvReader& env);

// Blocking threads the main runtime may run for a plan: max(blocking - 1, 1).
inline std::size_t main_blocking_threads(const EngineThreadPlan& plan) {
  return plan.blocking > 1 ? plan.blocking - 1 : 1;
}

}  // namespace vossel::base
