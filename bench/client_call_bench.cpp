// The cost of the client interface's frame around an empty body: globals,
// an argument record, a callback that sees the completion event, the
// relay's drain, and the future the caller waits on; against running the
// same empty body directly on the engine runtime and waiting for it.
#include <benchmark/benchmark.h>

#include <atomic>

#include "client_frame.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/revision.hpp"

namespace {

using vossel::client::VosselEvent;

asio::awaitable<vossel::client::detail::Outcome> empty_body(std::filesystem::path) {
  co_return vossel::client::detail::Outcome{};
}

void BM_InterfaceEmptyCall(benchmark::State& state) {
  std::atomic<std::size_t> seen{0};
  for (auto _ : state) {
    vossel::client::detail::CallPlan plan;
    plan.span = "vossel::bench::empty";
    plan.road = vossel::client::detail::Road::RepositoryLess;
    plan.delegated = false;
    vossel::client::revision::VosselRevisionInfoArgs args{"LATEST", 0, 0};
    plan.args_debug = args.debug();
    auto call = vossel::client::detail::start_call(
        std::move(plan), vossel::client::globals_for("/nowhere"),
        vossel::client::VosselEventCallback([&](const VosselEvent&) { seen.fetch_add(1, std::memory_order_relaxed); }),
        empty_body);
    benchmark::DoNotOptimize(call.wait());
  }
  state.counters["events"] = static_cast<double>(seen.load());
}
BENCHMARK(BM_InterfaceEmptyCall)->Unit(benchmark::kMicrosecond);

void BM_DirectEmptyBody(benchmark::State& state) {
  const vossel::base::RuntimeHandle runtime = vossel::base::main_runtime_handle();
  for (auto _ : state) {
    auto done = runtime.block_on(empty_body("/nowhere"));
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_DirectEmptyBody)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
