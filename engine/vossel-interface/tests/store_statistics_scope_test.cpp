#include "vossel/interface/store_statistics_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "vossel/interface/call_relay.hpp"
#include "vossel/interface/process_setup.hpp"

namespace vossel::interface {
namespace {

using namespace std::chrono_literals;

TEST(StoreStatisticsScope, DeltaIsTheIncreaseAndZeroForACounterThatWentDown) {
  storage::CallStatisticsSnapshot before{}, after{};
  before[0] = 5;
  after[0] = 9;
  before[1] = 7;
  after[1] = 3;
  const auto event = store_statistics_delta(before, after);
  EXPECT_EQ(event.counters[0], 4u);
  EXPECT_EQ(event.counters[1], 0u);
}

TEST(StoreStatisticsScope, EndOfScopeSendsEvent231WithTheScopesIncrease) {
  std::vector<storage::CallStatisticsEvent> seen;
  CallRelay relay = spawn_relay_task(VosselEventCallback([&](const storage::EngineEvent& event) {
    if (event.kind == 231)
      if (const auto* payload = event.payload_as<storage::CallStatisticsEvent>()) seen.push_back(*payload);
    return storage::EventAnswer{0};
  }));
  {
    auto context = make_execution_context();
    attach_relay(*context, relay);
    storage::ExecutionContextScope scope(context);
    StoreStatisticsScope statistics;
    storage::engine_statistics().add(storage::CallCounter::FilesRead, 3);
  }
  relay.close_sending();
  ASSERT_TRUE(relay.task->wait_for(10s));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0].counters[static_cast<std::size_t>(storage::CallCounter::FilesRead)], 3u);
}

}  // namespace
}  // namespace vossel::interface
