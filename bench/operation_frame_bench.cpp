// Starting and ending an empty operation through the frame, with progress
// events relayed to a page that serialises each payload as the window
// shell does.
#include <benchmark/benchmark.h>

#include <atomic>

#include "tw2/operations/registry.hpp"

namespace {

void BM_EmptyOperationWithProgress(benchmark::State& state) {
  std::atomic<std::size_t> bytes{0};
  auto registry = tw2::operations::OperationRegistry::create(
      [&](const std::string& event, const nlohmann::json& payload) { bytes += event.size() + payload.dump().size(); });
  const auto events = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto result = registry->run(
        tw2::operations::new_operation_record("commit", "pencil", "Commit", "6f0d7a4e-1c1b-4a43-9d7e-6a9c2b1f0e11", "P"),
        [&](tw2::commands::OperationContext& c) -> std::expected<nlohmann::json, tw2::commands::CommandError> {
          for (int i = 0; i < events; ++i)
            tw2::vcs::try_send_progress(c.progress, tw2::vcs::progress_updates::Percent{static_cast<std::uint8_t>(i)});
          return nlohmann::json(nullptr);
        });
    benchmark::DoNotOptimize(result);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes.load());
}
BENCHMARK(BM_EmptyOperationWithProgress)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
