// The store's maintenance starts: the record's start_run goes to the run
// installed once in the store's slot, and a start asked for before the
// install is made by it.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "store_ops_support.hpp"
#include "vossel/storage/maintenance_trigger.hpp"

namespace vossel::store {
namespace {

struct Started {
  std::vector<bool> kinds;  // size_triggered of each start, in order
  std::vector<const storage::MaintenanceState*> states;
};

MaintenanceRun recording(std::shared_ptr<Started> into) {
  return [into](std::shared_ptr<storage::MaintenanceState> state, bool size_triggered) {
    into->kinds.push_back(size_triggered);
    into->states.push_back(state.get());
  };
}

TEST(MaintenanceRunSlotTest, AStartBeforeTheInstallIsMadeByItAndTheRunIsSetOnce) {
  auto store = test::open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto& record = store->maintenance();
  record->compaction.threshold.store(100);
  EXPECT_FALSE(store->has_maintenance_run());
  storage::note_written_bytes(record, 101);  // crosses before any run is installed
  storage::start_store_maintenance(record, false);
  EXPECT_EQ(record->compaction.started.load(), 1u);

  auto first = std::make_shared<Started>();
  ASSERT_TRUE(store->install_maintenance_run(recording(first)));
  EXPECT_TRUE(store->has_maintenance_run());
  EXPECT_EQ(first->kinds, (std::vector<bool>{true, false}));
  EXPECT_EQ(first->states, (std::vector<const storage::MaintenanceState*>{record.get(), record.get()}));

  auto second = std::make_shared<Started>();
  EXPECT_FALSE(store->install_maintenance_run(recording(second)));
  storage::note_written_bytes(record, 1000);  // the size start is made once per opening
  storage::start_store_maintenance(record, false);
  EXPECT_EQ(first->kinds, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(second->kinds.empty());
}

TEST(MaintenanceRunSlotTest, NothingIsMadeTwiceAndNoStartMeansNoRun) {
  auto store = test::open_store(std::nullopt);
  ASSERT_TRUE(store);
  auto started = std::make_shared<Started>();
  ASSERT_TRUE(store->install_maintenance_run(recording(started)));
  EXPECT_TRUE(started->kinds.empty());
  storage::note_written_bytes(store->maintenance(), 1u << 30);  // threshold 0: switched off
  EXPECT_TRUE(started->kinds.empty());
}

}  // namespace
}  // namespace vossel::store
