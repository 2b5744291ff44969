/*
 * Follows maintenance progress from a real store run to the events of the call that started it.
 * The fixture installs the process's progress hook, a helper fills a disk store with entries that
 * can be evicted, and a trigger with low thresholds starts eviction or compaction. The run helper
 * waits for the closing log line, after which the tests drain the call's channel and compare it
 * with what the store really lost. Outside a call the same runs must work but send nothing. The
 * last test drives the progress sink directly, without a store.
 */
#include "vossel/repository/store_progress_events.hpp"

#include <gtest/gtest.h>

#include <blake3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/maintenance/store_maintenance.hpp"
#include "vossel/repository/store_event_reporter.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::repository::progress_events_test {
namespace {

using Events = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// Supplies the context that makes a run belong to a call; without a scope around the run, its
// channel stays empty.
struct Call {
  storage::EventChannel channel = storage::make_event_channel();
  std::shared_ptr<storage::ExecutionContext> context = std::make_shared<storage::ExecutionContext>();
  Call() { context->event_sender = channel.handle(); }

  Events drain() {
    Events out;
    while (auto message = channel.receiver.try_receive()) {
      const auto* payload = message->event.payload_as<StoreEvent>();
      out.emplace_back(message->event.kind, payload ? payload->value : ~std::uint64_t{0});
    }
    return out;
  }
};

// A disk store holding `count` evictable entries in group 0x31, all in its
// one bucket, so a capacity of 3200 (10 entries a bucket at 80 %) evicts
// at least 2 of them.
store::LocalStoreRef store_with_evictable_entries(const std::filesystem::path& root, std::size_t count) {
  auto opened =
      vossel::testing::run_await(store::open_local_immutable_store(store::StoreOptions{.root = root, .flags = {}}));
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return nullptr;
  }
  auto store = opened->store;
  // Gives up the claim taken by the open while the store reference is kept, so the entries are
  // put, and maintenance later runs, without the test holding it.
  opened->claim.reset();
  std::size_t stored = 0;
  // Tries payloads until enough of them hash into the wanted group. About one address in 256
  // starts with 0x31, so 12 entries take roughly 3000 attempts.
  for (std::uint32_t serial = 0; stored < count; ++serial) {
    std::vector<std::uint8_t> payload(64, static_cast<std::uint8_t>(serial));
    // The fill byte repeats after 256 serials; writing the full serial into the first four bytes
    // keeps the payloads, and so their addresses, distinct.
    for (std::size_t i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(serial >> (8 * i));
    storage::Address address;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, payload.data(), payload.size());
    blake3_hasher_finalize(&hasher, address.hash.data(), address.hash.size());
    if (address.hash[0] != 0x31) continue;
    storage::Fragment header{0, static_cast<std::uint32_t>(payload.size()), payload.size()};
    // Without this flag the entries would not count as evictable and the eviction run would have
    // nothing to remove.
    header.flags |= storage::kFlagEvictable;
    auto put = vossel::testing::run_await(store->put_fragment({}, address, header, std::move(payload), false));
    if (!put) {
      ADD_FAILURE() << put.error().display();
      return nullptr;
    }
    ++stored;
  }
  return store;
}

std::uint64_t entries_of(const store::LocalStoreRef& store) {
  return vossel::testing::run_await(store->count_entries()).value_or(0);
}

// Both thresholds come back as the first value of their events: 3200 with kind 223 and 1 with kind
// 226.
std::shared_ptr<maintenance::MaintenanceTrigger> trigger_for(const store::LocalStoreRef& store) {
  auto trigger = std::make_shared<maintenance::MaintenanceTrigger>();
  trigger->store = store;
  trigger->eviction_threshold = 3200;
  trigger->compaction_threshold = 1;
  return trigger;
}

class StoreProgressEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { use_store_events_for_maintenance_progress(); }
  // The hook is shared by the whole process, so it is removed here to keep it from reaching later
  // tests.
  void TearDown() override { maintenance::set_maintenance_progress_hook(nullptr); }

  // Starts the kind's run on this thread and waits for its last line.
  void run(const std::shared_ptr<maintenance::MaintenanceTrigger>& trigger, maintenance::MaintenanceKind kind) {
    const std::string last = kind == maintenance::MaintenanceKind::Eviction ? "2 Store evictor done"
                                                                             : "2 Store compactor done";
    // Drops earlier lines first; otherwise the closing line of a previous run of the same kind
    // would end the wait at once.
    log_.take();
    maintenance::start_triggered_maintenance(trigger, kind);
    // The run may still be going when the start call returns, so counts and events are read only
    // after its closing line is in the log.
    ASSERT_TRUE(vossel::testing::poll_until([&] {
      const auto texts = log_.texts();
      return std::find(texts.begin(), texts.end(), last) != texts.end();
    }));
  }

  // Captures at info level and for the maintenance target only; the wait in run depends on those
  // lines being recorded.
  vossel::testing::LogCapture log_{base::kLogInfo, std::string(maintenance::kMaintenanceLogTarget)};
};

TEST_F(StoreProgressEventsTest, ATriggeredRunInACallTellsItsPassesAsTheCallsEvents) {
  vossel::testing::TempDir dir;
  auto store = store_with_evictable_entries(dir.path(), 12);
  ASSERT_TRUE(store);
  const std::uint64_t before = entries_of(store);
  auto trigger = trigger_for(store);
  Call call;
  {
    storage::ExecutionContextScope scope(call.context);
    run(trigger, maintenance::MaintenanceKind::Eviction);
  }
  // The expected value comes from the store's own count before and after, so the events are
  // checked against real removals and not against themselves.
  const std::uint64_t evicted = before - entries_of(store);
  ASSERT_GE(evicted, 2u);
  // One bucket evicted from: begin(capacity), advance(its count), finish(total).
  EXPECT_EQ(call.drain(), (Events{{223, 3200}, {224, evicted}, {225, evicted}}));

  {
    storage::ExecutionContextScope scope(call.context);
    run(trigger, maintenance::MaintenanceKind::Compaction);
  }
  // Every step: begin(threshold), what its groups freed, finish(the step's freed bytes).
  const Events events = call.drain();
  ASSERT_FALSE(events.empty());
  // A small state machine checks the order. For example 226 with 1, 227 with 100, 227 with 50 and
  // 228 with 150 is one valid step. A nested begin, an advance outside a step, or a total other
  // than the sum fails.
  std::uint64_t freed = 0;
  bool in_step = false;
  for (const auto& [kind, value] : events) {
    switch (kind) {
      case 226:
        EXPECT_FALSE(in_step);
        EXPECT_EQ(value, 1u);
        in_step = true;
        freed = 0;
        break;
      case 227:
        EXPECT_TRUE(in_step);
        // A group that freed nothing must not be reported, so a zero here is an error.
        EXPECT_GT(value, 0u);
        freed += value;
        break;
      case 228:
        EXPECT_TRUE(in_step);
        EXPECT_EQ(value, freed);
        in_step = false;
        break;
      default:
        ADD_FAILURE() << "event " << kind;
    }
  }
  EXPECT_FALSE(in_step) << "the last step finished";
}

TEST_F(StoreProgressEventsTest, OutsideACallARunTellsNothingAndStillWorks) {
  vossel::testing::TempDir dir;
  auto store = store_with_evictable_entries(dir.path(), 12);
  ASSERT_TRUE(store);
  const std::uint64_t before = entries_of(store);
  // Shows that events are not sent to just any existing call: its context is never made current,
  // so its channel must stay empty.
  Call bystander;  // a call that exists but is not the current one
  ASSERT_EQ(storage::try_current_execution_context(), nullptr);
  auto trigger = trigger_for(store);
  run(trigger, maintenance::MaintenanceKind::Eviction);
  run(trigger, maintenance::MaintenanceKind::Compaction);
  EXPECT_GE(before - entries_of(store), 2u);
  EXPECT_TRUE(bystander.drain().empty());
}

TEST(StoreEventProgress, EvictionTakesTheFirstThreeReportsAndCompactionTheLastThree) {
  Call call;
  std::optional<StoreEventReporter> reporter;
  {
    storage::ExecutionContextScope scope(call.context);
    reporter = make_store_event_reporter();
  }
  ASSERT_TRUE(reporter);
  const maintenance::ProgressSink sink = store_event_progress(*reporter);
  // Both halves are dereferenced below, so a missing one has to stop the test here.
  ASSERT_TRUE(sink.eviction && sink.compaction);
  sink.eviction->begin(1);
  sink.eviction->advance(2);
  sink.eviction->finish(3);
  sink.compaction->begin(4);
  sink.compaction->advance(5);
  // A value above 32 bits checks that byte totals pass through the sink uncut.
  sink.compaction->finish(1ull << 40);
  EXPECT_EQ(call.drain(), (Events{{223, 1}, {224, 2}, {225, 3}, {226, 4}, {227, 5}, {228, 1ull << 40}}));
}

}  // namespace
}  // namespace vossel::repository::progress_events_test
