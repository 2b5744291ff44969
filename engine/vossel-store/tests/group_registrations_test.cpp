// The store's group registrations and the maintenance record's way back to
// the store.

#include "vossel/store/group_registrations.hpp"

#include <gtest/gtest.h>

#include "store_ops_support.hpp"
#include "store_test_support.hpp"
#include "vossel/store/open_store.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

// A registration must refer to the store's own group object, not to an equal one, so each entry is
// compared by address with the group that its index yields. The list is taken before
// loaded_index_group runs, so loading a group's level must leave it the same object.
TEST(GroupRegistrationsTest, OpeningRegistersEveryGroupInOrderAndPointsMaintenanceAtTheStore) {
  testing::TempDir dir;
  const std::optional<fs::path> roots[] = {dir.path(), std::nullopt};  // on disk and in memory
  for (const auto& root : roots) {
    auto opened = run_await(open_local_immutable_store(StoreOptions{root, kDefaultTuning, {}}));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    const auto& store = opened->store;
    const auto groups = store->group_registrations(0).live_groups();
    ASSERT_EQ(groups.size(), index::kGroupCount);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(groups[g].group.get(), &test::loaded_index_group(*store, static_cast<std::uint8_t>(g)));
      ASSERT_NE(groups[g].callbacks, nullptr);
      // Nothing has been put yet, so a group has a single bucket, on disk and in memory alike.
      EXPECT_EQ(groups[g].callbacks->bucket_count(*groups[g].group), 1u);
    }
    EXPECT_EQ(store->group_registrations(1).size(), 0u);
    // The record gives the store back through lock() as its base type; the cast brings the other
    // side of the comparison to that type.
    EXPECT_EQ(store->maintenance()->store().lock().get(), static_cast<ImmutableStorage*>(store.get()));
    // Set once: a second owner changes nothing.
    auto other = std::make_shared<LocalImmutableStore>(std::nullopt, kDefaultTuning, StoreFlags{}, false, nullptr,
                                                       IndexLayout{}, StoreInfo{});
    // `other` is still alive here, so if the second call took effect the next check would see its
    // address rather than null.
    store->maintenance()->set_store_once(other);
    EXPECT_EQ(store->maintenance()->store().lock().get(), static_cast<ImmutableStorage*>(store.get()));
  }
}

// One put must show in its own group alone: the loop asks every live registration, and just the
// one holding group 0x3c may count a dirty bucket. The flush then has to bring that count from 1
// back to 0.
TEST(GroupRegistrationsTest, PutsShowAsDirtyBucketsOfTheirGroup) {
  testing::TempDir dir;
  auto opened = run_await(open_local_immutable_store(StoreOptions{dir.path(), kDefaultTuning, {}}));
  ASSERT_TRUE(opened.has_value());
  const auto& store = opened->store;
  auto payload = test::payload_of(7, 100);
  auto put = run_await(store->put_fragment({}, test::address_of(0x3c, 1, 7), test::plain_header(100), std::move(payload),
                                     false));
  ASSERT_TRUE(put.has_value()) << put.error().display();
  for (const auto& registered : store->group_registrations(0).live_groups()) {
    const bool written_group = registered.group.get() == &test::loaded_index_group(*store, 0x3c);
    EXPECT_EQ(registered.callbacks->dirty_buckets(*registered.group), written_group ? 1u : 0u);
  }
  ASSERT_TRUE(run_await(store->flush_store(0, 0)).has_value());
  EXPECT_EQ(index_group_callbacks().dirty_buckets(test::loaded_index_group(*store, 0x3c)), 0u);
}

// The list keeps no group alive, and an entry needs both its handle and its group: resetting
// `dropped_handle` ends one whose group lives on, and resetting `later` hides one whose handle is
// still held.
TEST(GroupRegistrationsTest, DroppingTheHandleOrTheGroupEndsTheRegistration) {
  GroupRegistrationList list;
  index::GroupSettings settings;
  auto kept = std::make_shared<index::Group>(settings, index::GroupLevel{}, nullptr);
  auto dropped = std::make_shared<index::Group>(settings, index::GroupLevel{}, nullptr);
  auto kept_handle = list.register_group(kept, &index_group_callbacks());
  auto dropped_handle = list.register_group(dropped, &index_group_callbacks());
  EXPECT_EQ(list.size(), 2u);
  dropped_handle.reset();
  ASSERT_EQ(list.live_groups().size(), 1u);
  EXPECT_EQ(list.live_groups()[0].group, kept);
  // A group that is gone no longer shows, and leaves at the next registration.
  kept->hold_registration(std::move(kept_handle));
  auto later = std::make_shared<index::Group>(settings, index::GroupLevel{}, nullptr);
  auto later_handle = list.register_group(later, &index_group_callbacks());
  kept->hold_registration(nullptr);  // replacing the held handle ends that registration
  EXPECT_EQ(list.size(), 1u);
  later.reset();
  EXPECT_TRUE(list.live_groups().empty());
  {
    GroupRegistrationList gone;
    // Assigning also destroys the handle held before, which ends its entry in `list`. `gone` is
    // destroyed at the brace while this new handle still exists.
    later_handle = gone.register_group(kept, &index_group_callbacks());
  }
  later_handle.reset();  // a handle may outlive its list
}

}  // namespace
}  // namespace vossel::store
