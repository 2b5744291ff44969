// The write claim a flush with changed buckets makes (the epoch another
// process checks), taken ahead of the flush by prepare_for_changes.

#include <gtest/gtest.h>

#include "store_ops_support.hpp"
#include "vossel/store_lock/store_epoch.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

const storage::Partition kPartition{7};

// Reads the epoch from the file under `root` instead of asking the open store, so the test sees
// what another process would see.
store_lock::EpochView epoch_of(const fs::path& root) { return store_lock::read_store_epoch_file(root / "immutable/epoch"); }

// Both passes must end one step past the opening counter. If it opens at 4, the prepared pass
// reaches 5 in prepare_for_changes and the flush must leave it there, while the unprepared pass
// reaches 5 in the flush itself.
TEST(StoreWriteClaimTest, FlushOfAChangeAdvancesTheEpochOnceWhetherOrNotTheClaimWasPrepared) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "not prepared");
    testing::TempDir dir;
    auto store = test::open_store(dir.path());
    ASSERT_TRUE(store);
    auto hold = run_await(store->hold_lock());
    ASSERT_TRUE(hold.has_value()) << hold.error().display();
    const auto opened = epoch_of(dir.path());
    ASSERT_EQ(opened.state, store_lock::EpochState::Valid);

    if (prepared) {
      auto ready = run_await(store->prepare_for_changes());
      ASSERT_TRUE(ready.has_value()) << ready.error().display();
      const auto claimed = epoch_of(dir.path());
      // A claim moves the counter only; the id stays the one the store opened with.
      EXPECT_EQ(claimed.epoch.id, opened.epoch.id);
      EXPECT_EQ(claimed.epoch.counter, opened.epoch.counter + 1);
      ready = run_await(store->prepare_for_changes());
      ASSERT_TRUE(ready.has_value()) << ready.error().display();
      EXPECT_EQ(epoch_of(dir.path()), claimed);  // held already: nothing told again
    }

    // This put gives the flush below a changed bucket, without which it would have nothing to
    // claim for.
    const auto payload = test::payload_of(3, 300);
    const storage::Address address{test::blake3_of(payload), storage::Id16{}};
    auto put = run_await(store->put_fragment(kPartition, address, test::plain_header(payload.size()), payload, false));
    ASSERT_TRUE(put.has_value()) << put.error().display();
    auto flushed = run_await(store->flush_store(1, 0));
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    // Compared with `opened`, not with the prepared reading, so one expectation serves both
    // passes.
    const auto after = epoch_of(dir.path());
    EXPECT_EQ(after.epoch.id, opened.epoch.id);
    EXPECT_EQ(after.epoch.counter, opened.epoch.counter + 1);

    // The hold goes first, then the store, so the second open finds neither alive and has to read
    // the fragment from disk.
    hold->reset();
    store.reset();
    auto reopened = test::open_store(dir.path());
    ASSERT_TRUE(reopened);
    auto found = run_await(reopened->read_metadata(kPartition, address));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->level, storage::MatchLevel::MatchFull);
    EXPECT_EQ(found->header.size_content, payload.size());
  }
}

TEST(StoreWriteClaimTest, MemoryOnlyStorePreparesWithoutFiles) {
  auto store = test::open_store(std::nullopt);
  ASSERT_TRUE(store);
  auto ready = run_await(store->prepare_for_changes());
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(ready.has_value()) << ready.error().display();
}

}  // namespace
}  // namespace vossel::store
