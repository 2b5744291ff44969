#include "vossel/mutable_store/local_mutable_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "mutable_test_support.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/mutable_store/group_commit.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/store/task_join.hpp"
#include "vossel/testing/forwarding_storage.hpp"

namespace vossel::mutable_store {
namespace {

namespace fs = std::filesystem;
using test::key_of;
using test::partition_of;
using test::value_of;
using testing::run_await;

std::string level_bytes(std::uint32_t count) {
  std::string out;
  for (std::uint32_t w : {0x4F4E564Cu, 1u, count, 0u}) test::put_u32(out, w);
  return out;
}

// The group after its first use has read its level (a test failure when it cannot).
MutableGroup& loaded_mutable_group(LocalMutableStore& store, std::uint8_t g) {
  auto loaded = run_await(store.loaded_group(g));
  if (!loaded) {
    ADD_FAILURE() << index::error_chain_text(loaded.error());
    return *store.group_if_loaded(g);
  }
  return **loaded;
}

OpenedMutableStore open_at(std::optional<fs::path> root, std::uint64_t entry_limit = 1000,
                           std::uint64_t delay = 0) {
  MutableStoreOptions options;
  options.root = std::move(root);
  options.entry_limit = entry_limit;
  options.write_back_delay_seconds = delay;
  auto opened = run_await(open_local_mutable_store(options));
  if (!opened) ADD_FAILURE() << index::error_chain_text(opened.error());
  return std::move(*opened);
}

TEST(MutableStoreOpenTest, NewRootStampsVersionThreeAndTakesTheLock) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  ASSERT_TRUE(opened.store);
  EXPECT_EQ(testing::read_file(dir / "mutable/version"), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(opened.store->version(), MutableStoreVersion::LazyFanOut);
  EXPECT_EQ(loaded_mutable_group(*opened.store, 0x7f).bucket_count.load(), 1u);
  ASSERT_TRUE(opened.hold.has_value());
  EXPECT_TRUE(opened.hold->held());
  EXPECT_TRUE(opened.store->store_lock()->state()->holds_lock_file());
}

TEST(MutableStoreOpenTest, SettlesVersionAndBucketCountsFromWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // none: no version file
    bool level_in_group_05;
    MutableStoreVersion expected;
    std::uint64_t group_03;   // a group with a bucket file and no marker
    std::uint64_t group_40;   // an empty group
    const char* stamped;      // version file afterwards
    bool untyped;             // holds items of the initial form
  };
  const std::vector<Case> cases = {
      {"no version file", std::nullopt, false, MutableStoreVersion::LazyFanOut, 256, 1, "\x01\0\0\0", true},
      {"typed items", std::string("\x02\0\0\0", 4), false, MutableStoreVersion::TypedItems, 256, 256, "\x02\0\0\0",
       false},
      {"typed items with a marker", std::string("\x02\0\0\0", 4), true, MutableStoreVersion::LazyFanOut, 256, 1,
       "\x02\0\0\0", false},
      {"three-byte version", std::string("\x02\0\0", 3), false, MutableStoreVersion::LazyFanOut, 256, 1, "\x01\0\0\0",
       true},
      {"lazy fan-out", std::string("\x03\0\0\0", 4), false, MutableStoreVersion::LazyFanOut, 256, 1, "\x03\0\0\0",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    testing::TempDir dir;
    fs::create_directories(dir / "mutable/index/03");
    testing::write_file(dir / "mutable/index/03/index_7z", "");
    for (const char* ignored : {"1g", "ABC", "0A"}) fs::create_directories(dir / "mutable/index" / ignored);
    testing::write_file(dir / "mutable/index/0a", "");
    if (c.version) testing::write_file(dir / "mutable/version", *c.version);
    if (c.level_in_group_05) {
      fs::create_directories(dir / "mutable/index/05");
      testing::write_file(dir / "mutable/index/05/level", level_bytes(32));
    }
    auto opened = open_at(dir.path());
    ASSERT_TRUE(opened.store);
    EXPECT_EQ(opened.store->version(), c.expected);
    EXPECT_EQ(loaded_mutable_group(*opened.store, 0x03).bucket_count.load(), c.group_03);
    EXPECT_EQ(loaded_mutable_group(*opened.store, 0x40).bucket_count.load(), c.group_40);
    EXPECT_EQ(loaded_mutable_group(*opened.store, 0x0a).bucket_count.load(), c.group_40);
    EXPECT_EQ(loaded_mutable_group(*opened.store, 0x1a).bucket_count.load(), c.group_40);
    if (c.level_in_group_05) {
      EXPECT_EQ(loaded_mutable_group(*opened.store, 0x05).level_marker.load(), 32u);
    }
    EXPECT_EQ(testing::read_file(dir / "mutable/version"), std::string(c.stamped, 4));
    EXPECT_EQ(opened.store->needs_item_typing(), c.untyped);
    if (!c.version || c.version->size() < 4) {
      EXPECT_TRUE(logs.contains("Mutable store NOT at latest version: Initial"));
    }
  }
}

// Once its items are typed, a store written by an older client is stamped
// with the current version, and the next open takes it as current.
TEST(MutableStoreOpenTest, StampingTypedItemsMakesTheStoreCurrent) {
  testing::TempDir dir;
  fs::create_directories(dir / "mutable/index/03");
  testing::write_file(dir / "mutable/version", std::string("\x01\0\0\0", 4));
  {
    auto opened = open_at(dir.path());
    ASSERT_TRUE(opened.store);
    ASSERT_TRUE(opened.store->needs_item_typing());
    auto claim = run_await(opened.store->make_current(true, true));
    ASSERT_TRUE(claim.has_value());
    ASSERT_TRUE(run_await(opened.store->stamp_typed_items()).has_value());
    EXPECT_FALSE(opened.store->needs_item_typing());
  }
  EXPECT_EQ(testing::read_file(dir / "mutable/version"), std::string("\x03\0\0\0", 4));
  auto again = open_at(dir.path());
  ASSERT_TRUE(again.store);
  EXPECT_FALSE(again.store->needs_item_typing());
  EXPECT_EQ(again.store->version(), MutableStoreVersion::LazyFanOut);
}

TEST(MutableStoreOpenTest, RollsAPendingFanOutForwardAtTheGroupsFirstUseAndRejectsDamagedLevels) {
  testing::TempDir dir;
  const fs::path group = dir / "mutable/index/12";
  fs::create_directories(group);
  fs::create_directories(dir / "mutable/index/34");
  testing::write_file(dir / "mutable/version", std::string("\x03\0\0\0", 4));
  testing::write_file(group / "level", level_bytes(1));
  testing::write_file(group / "level.pending", level_bytes(32));
  for (int b = 0; b < 16; ++b)
    testing::write_file(group / (index::bucket_file_name(b) + ".new"), test::bucket_bytes(3, 0, {}, 0));
  {
    auto opened = open_at(dir.path());
    ASSERT_TRUE(opened.store);
    // The open reads no group: the pending transition waits for the group's first use.
    EXPECT_EQ(opened.store->group_level_reads(), 0u);
    EXPECT_EQ(opened.store->group_if_loaded(0x12), nullptr);
    EXPECT_TRUE(fs::exists(group / "level.pending"));
    // A read of one record in another group loads that group alone.
    EXPECT_FALSE(run_await(opened.store->get(partition_of(1), key_of(0x34, 0x01), 1)).has_value());
    EXPECT_EQ(opened.store->group_level_reads(), 1u);
    EXPECT_EQ(opened.store->group_if_loaded(0x12), nullptr);
    EXPECT_TRUE(fs::exists(group / "level.pending"));
    // The first read of the group finishes its transition before it reads a bucket.
    EXPECT_FALSE(run_await(opened.store->get(partition_of(1), key_of(0x12, 0x01), 1)).has_value());
    EXPECT_EQ(opened.store->group_level_reads(), 2u);
    ASSERT_NE(opened.store->group_if_loaded(0x12), nullptr);
    EXPECT_EQ(opened.store->group_if_loaded(0x12)->bucket_count.load(), 32u);
    EXPECT_EQ(opened.store->group_if_loaded(0x12)->level_marker.load(), 32u);
    EXPECT_FALSE(fs::exists(group / "level.pending"));
    EXPECT_TRUE(fs::exists(group / "index_0f"));
    EXPECT_FALSE(fs::exists(group / "index_0f.new"));
    EXPECT_EQ(testing::read_file(group / "level"), level_bytes(32));
    // Loaded once: later reads of the group read no level again.
    EXPECT_FALSE(run_await(opened.store->get(partition_of(1), key_of(0x12, 0x02), 1)).has_value());
    EXPECT_EQ(opened.store->group_level_reads(), 2u);
  }
  testing::write_file(dir / "mutable/index/12/level", level_bytes(3));
  auto damaged = open_at(dir.path());
  ASSERT_TRUE(damaged.store);
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is not taken for loaded
    auto read = run_await(damaged.store->get(partition_of(1), key_of(0x12, 0x01), 1));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(index::newest_context(read.error()), "Failed to open a mutable store group");
    EXPECT_NE(index::error_chain_text(read.error()).find("Failed to read level marker for group"), std::string::npos)
        << index::error_chain_text(read.error());
    EXPECT_FALSE(run_await(damaged.store->store(partition_of(1), key_of(0x12, 0x01), value_of(1), 1)).has_value());
  }
  EXPECT_EQ(damaged.store->group_if_loaded(0x12), nullptr);
}

TEST(MutableStoreOpenTest, AReadAfterReopeningFindsEveryValueWhateverTheGroupsLevel) {
  testing::TempDir dir;
  struct Case {
    std::uint8_t group;
    int keys;
  };
  // Four entries a bucket: the first group fans out, the second keeps one bucket.
  const Case cases[] = {{0x21, 40}, {0x22, 2}};
  {
    auto opened = open_at(dir.path(), 4);
    ASSERT_TRUE(opened.store);
    for (const auto& c : cases)
      for (int k = 1; k <= c.keys; ++k)
        ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(c.group, k), value_of(c.group + k), 1))
                        .has_value());
    ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
  }
  auto opened = open_at(dir.path(), 4);
  ASSERT_TRUE(opened.store);
  std::uint64_t reads = 0;
  for (const auto& c : cases) {
    for (int k = 1; k <= c.keys; ++k) {
      auto got = run_await(opened.store->get(partition_of(1), key_of(c.group, k), 1));
      ASSERT_TRUE(got.has_value()) << int(c.group) << " " << k;
      EXPECT_EQ(*got, value_of(c.group + k));
    }
    EXPECT_EQ(opened.store->group_level_reads(), ++reads) << int(c.group);
  }
  EXPECT_GT(opened.store->group_if_loaded(0x21)->bucket_count.load(), 1u);
  EXPECT_EQ(opened.store->group_if_loaded(0x22)->bucket_count.load(), 1u);
}

TEST(MutableStoreOpenTest, GroupsWithoutAFolderReadAsEmptyAtTheirFirstUse) {
  testing::TempDir dir;
  const fs::path index_dir = dir / "mutable/index";
  fs::create_directories(index_dir / "12");
  testing::write_file(dir / "mutable/version", std::string("\x03\0\0\0", 4));
  testing::write_file(index_dir / "12/level", level_bytes(32));
  testing::write_file(index_dir / "56", "a file where a group folder would be");
  auto opened = open_at(dir.path());
  ASSERT_TRUE(opened.store);
  EXPECT_EQ(opened.store->group_level_reads(), 0u);
  struct Case {
    std::uint8_t group;
    std::uint64_t buckets;  // after the first use; 0: the new groups' count
  };
  const Case cases[] = {{0x34, 0}, {0x56, 0}, {0x12, 32}};
  std::uint64_t reads = 0;
  for (const auto& c : cases) {
    EXPECT_FALSE(run_await(opened.store->get(partition_of(1), key_of(c.group, 0x01), 1)).has_value()) << int(c.group);
    EXPECT_EQ(opened.store->group_level_reads(), ++reads) << int(c.group);
    ASSERT_NE(opened.store->group_if_loaded(c.group), nullptr) << int(c.group);
    if (c.buckets != 0) {
      EXPECT_EQ(opened.store->group_if_loaded(c.group)->bucket_count.load(), c.buckets);
    }
  }
  EXPECT_EQ(opened.store->group_if_loaded(0x34)->bucket_count.load(),
            opened.store->group_if_loaded(0x56)->bucket_count.load());
  // An empty group takes a value as any other, and the folder appears with the flush.
  ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(0x34, 0x01), value_of(7), 1)).has_value());
  auto got = run_await(opened.store->get(partition_of(1), key_of(0x34, 0x01), 1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, value_of(7));
  EXPECT_FALSE(fs::exists(index_dir / "34"));
  EXPECT_TRUE(fs::is_regular_file(index_dir / "56"));
}

TEST(MutableStoreOpenTest, ImmutableStoreLockBecomesTheParent) {
  testing::TempDir dir;
  auto immutable = run_await(store::open_local_immutable_store(store::StoreOptions{dir.path(), store::kDefaultTuning, {}}));
  ASSERT_TRUE(immutable.has_value());
  immutable->claim.reset();
  MutableStoreOptions options;
  options.root = dir.path();
  options.immutable = immutable->store;
  auto opened = run_await(open_local_mutable_store(options));
  ASSERT_TRUE(opened.has_value());
  // Holding the mutable store's lock file holds the immutable one's for reading.
  EXPECT_TRUE(immutable->store->store_lock()->state()->holds_lock_file());
  opened->hold.reset();
  EXPECT_FALSE(opened->store->store_lock()->state()->holds_lock_file());
  EXPECT_FALSE(immutable->store->store_lock()->state()->holds_lock_file());
}

// Runs the operation table on a store in memory and on one on disk.
class MutableOpsTest : public ::testing::TestWithParam<bool> {};

TEST_P(MutableOpsTest, GetStoreAndCompareAndSwapFollowTheirRules) {
  testing::TempDir dir;
  auto opened = open_at(GetParam() ? std::optional<fs::path>(dir.path()) : std::nullopt);
  auto& store = *opened.store;
  const auto p = partition_of(1);
  const Value32 zero{};
  const Key32 k = key_of(0x12, 0xC7, 1);

  // Absent key: get fails with the caller's key; CAS from zero stores.
  auto missing = run_await(store.get(p, k, 1));
  ASSERT_FALSE(missing.has_value());
  const auto* nf = missing.error().get_if<error_set::AddressNotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->inner.address.hash, k);
  EXPECT_EQ(*run_await(store.compare_and_swap(p, k, zero, value_of(5), 1)), zero);
  EXPECT_EQ(*run_await(store.get(p, k, 1)), value_of(5));
  // A present key refuses an expected zero and keeps its value.
  EXPECT_EQ(*run_await(store.compare_and_swap(p, k, zero, value_of(6), 1)), value_of(5));
  EXPECT_EQ(*run_await(store.get(p, k, 1)), value_of(5));
  // Kinds and partitions make separate keys; byte 2 is the kind.
  EXPECT_FALSE(run_await(store.get(p, k, 2)).has_value());
  EXPECT_FALSE(run_await(store.get(partition_of(2), k, 1)).has_value());
  EXPECT_EQ(*run_await(store.get(p, key_of(0x12, 0xC7, 1, 0x99), 1)), value_of(5));
  ASSERT_TRUE(run_await(store.store(partition_of(2), k, value_of(8), 1)).has_value());
  EXPECT_EQ(*run_await(store.get(partition_of(2), k, 1)), value_of(8));
  EXPECT_EQ(*run_await(store.get(p, k, 1)), value_of(5));
  // CAS to zero deletes; storing zero for an absent key does nothing.
  EXPECT_EQ(*run_await(store.compare_and_swap(p, k, value_of(5), zero, 1)), value_of(5));
  EXPECT_FALSE(run_await(store.get(p, k, 1)).has_value());
  ASSERT_TRUE(run_await(store.store(p, k, zero, 1)).has_value());
  EXPECT_FALSE(run_await(store.get(p, k, 1)).has_value());
  ASSERT_TRUE(run_await(store.store(partition_of(2), k, zero, 1)).has_value());
  EXPECT_FALSE(run_await(store.get(partition_of(2), k, 1)).has_value());
  EXPECT_TRUE(run_await(store.flush(true, false)).has_value());
}

TEST_P(MutableOpsTest, UnchangedValuesMarkNothingDirty) {
  testing::TempDir dir;
  auto opened = open_at(GetParam() ? std::optional<fs::path>(dir.path()) : std::nullopt);
  auto& store = *opened.store;
  const Key32 k = key_of(0x20, 0x01);
  ASSERT_TRUE(run_await(store.store(partition_of(1), k, value_of(3), 1)).has_value());
  ASSERT_TRUE(run_await(store.flush(false, false)).has_value());
  EXPECT_FALSE(loaded_mutable_group(store, 0x20).any_dirty());
  EXPECT_EQ(*run_await(store.compare_and_swap(partition_of(1), k, value_of(3), value_of(3), 1)), value_of(3));
  ASSERT_TRUE(run_await(store.store(partition_of(1), k, value_of(3), 1)).has_value());
  EXPECT_FALSE(loaded_mutable_group(store, 0x20).any_dirty());
  EXPECT_FALSE(store.keeps_lock_file());
}

// A bucket file that cannot be decoded fails the operation with its own
// context and leaves the bucket unread, so the next use reads the file again.
TEST(MutableOpsTest, UndecodableBucketFailsEachOperationAndIsReadAgainNextTime) {
  const Key32 k = key_of(0xF0, 0x05);
  struct Case {
    const char* context;
    std::function<std::expected<void, storage::StoreError>(LocalMutableStore&)> run;
    Value32 after;  // the value once the file is readable again
  };
  auto drop_value = [](auto result) -> std::expected<void, storage::StoreError> {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  const Case cases[] = {
      {"Failed to deserialize mutable store bucket for get",
       [&](LocalMutableStore& s) { return drop_value(run_await(s.get(partition_of(1), k, 7))); }, value_of(1)},
      {"Failed to deserialize mutable store bucket for store",
       [&](LocalMutableStore& s) { return run_await(s.store(partition_of(1), k, value_of(2), 7)); }, value_of(2)},
      {"Failed to deserialize mutable store bucket for compare-and-swap",
       [&](LocalMutableStore& s) {
         return drop_value(run_await(s.compare_and_swap(partition_of(1), k, value_of(1), value_of(2), 7)));
       },
       value_of(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    testing::TempDir dir;
    {
      auto opened = open_at(dir.path());
      ASSERT_TRUE(run_await(opened.store->store(partition_of(1), k, value_of(1), 7)).has_value());
      ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
    }
    const auto bucket = dir / "mutable/index/f0/index_00";
    const auto good = testing::read_file(bucket);
    testing::write_file(bucket, test::bucket_bytes(3, 2, {0, 9}, 2, 0xF0));
    MutableStoreOptions options;
    options.root = dir.path();
    options.fail_on_corrupt = true;
    auto opened = run_await(open_local_mutable_store(options));
    ASSERT_TRUE(opened.has_value());
    auto& store = *opened->store;
    auto failed = c.run(store);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), error_set::KindId::Internal);
    EXPECT_EQ(index::newest_context(failed.error()), c.context) << index::error_chain_text(failed.error());
    testing::write_file(bucket, good);
    ASSERT_TRUE(c.run(store).has_value());
    EXPECT_EQ(*run_await(store.get(partition_of(1), k, 7)), c.after);
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, MutableOpsTest, ::testing::Values(false, true));

TEST(MutableFlushTest, FlushWritesLevelAndBucketAndAReopenReadsThem) {
  testing::TempDir dir;
  {
    auto opened = open_at(dir.path());
    ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(0x33, 0x10), value_of(9), 4)).has_value());
    EXPECT_TRUE(opened.store->keeps_lock_file());
    ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
    EXPECT_FALSE(opened.store->keeps_lock_file());
  }
  EXPECT_EQ(testing::read_file(dir / "mutable/index/33/level"), level_bytes(1));
  EXPECT_EQ(fs::file_size(dir / "mutable/index/33/index_00"), 100u);
  EXPECT_FALSE(fs::exists(dir / "mutable/index/33/level.pending"));
  auto again = open_at(dir.path());
  EXPECT_EQ(*run_await(again.store->get(partition_of(1), key_of(0x33, 0x10), 4)), value_of(9));
}

TEST(MutableFlushTest, FlushWithoutChangesTakesNoLock) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  opened.hold.reset();
  ASSERT_FALSE(opened.store->store_lock()->state()->holds_lock_file());
  ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
  EXPECT_FALSE(opened.store->store_lock()->state()->holds_lock_file());
  EXPECT_FALSE(fs::exists(dir / "mutable/index"));
}

TEST(MutableFlushTest, ChoosesFanOutCounts) {
  struct Case {
    std::uint64_t c, m, l, want;
  };
  for (const auto& c : std::vector<Case>{{1, 10, 8, 32}, {32, 100, 8, 256}, {64, 9, 8, 128}, {128, 8, 8, 128}, {1, 1, 8, 1}})
    EXPECT_EQ(choose_fan_out_bucket_count(c.c, c.m, c.l), c.want) << c.c << " " << c.m << " " << c.l;
}

// Stores `n` keys of group 0x12 spread over byte 1 (never in bucket 0 of 32).
void store_spread(LocalMutableStore& store, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i)
    ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(0x12, static_cast<std::uint8_t>(8 + i * 7), i), value_of(i + 1), 1))
                    .has_value());
}

void expect_spread(LocalMutableStore& store, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    auto got = run_await(store.get(partition_of(1), key_of(0x12, static_cast<std::uint8_t>(8 + i * 7), i), 1));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, value_of(i + 1));
  }
}

TEST(MutableFlushTest, BucketAtTheLimitStaysAndOneMoreFansOut) {
  testing::TempDir dir;
  auto opened = open_at(dir.path(), 4);
  auto& store = *opened.store;
  store_spread(store, 4);
  ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
  EXPECT_EQ(loaded_mutable_group(store, 0x12).bucket_count.load(), 1u);
  EXPECT_EQ(loaded_mutable_group(store, 0x12).level_marker.load(), 1u);
  store_spread(store, 5);
  ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
  EXPECT_EQ(loaded_mutable_group(store, 0x12).bucket_count.load(), 32u);
  const fs::path group = dir / "mutable/index/12";
  EXPECT_EQ(testing::read_file(group / "level"), level_bytes(32));
  // The old file position is rewritten although new bucket 0 is empty.
  EXPECT_EQ(fs::file_size(group / "index_00"), 16u);
  EXPECT_FALSE(fs::exists(group / "level.pending"));
  EXPECT_FALSE(fs::exists(group / "index_00.new"));
  opened = OpenedMutableStore{};
  auto again = open_at(dir.path(), 4);
  EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), 32u);
  expect_spread(*again.store, 5);
}

TEST(MutableFlushTest, FanOutInterruptedAtEachStepIsRecoveredAtTheNextOpen) {
  for (auto step : {index::CommitStep::WritePending, index::CommitStep::RenameNewFiles, index::CommitStep::RenameOne,
                    index::CommitStep::WriteLevel, index::CommitStep::DeletePending}) {
    SCOPED_TRACE(static_cast<int>(step));
    testing::TempDir dir;
    {
      auto opened = open_at(dir.path(), 4);
      store_spread(*opened.store, 4);
      ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
      store_spread(*opened.store, 12);
      set_commit_fault_hook([step](std::uint8_t g, index::CommitStep s) { return g == 0x12 && s == step; });
      auto failed = run_await(opened.store->flush(true, false));
      set_commit_fault_hook({});
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(index::newest_context(failed.error()), "Failed to flush store to disk");
    }
    // Before the commit point the old layout is in force and holds the first
    // four keys; after it the new layout holds all twelve.
    auto again = open_at(dir.path(), 4);
    const bool committed = step != index::CommitStep::WritePending;
    EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), committed ? 32u : 1u);
    EXPECT_FALSE(fs::exists(dir / "mutable/index/12/level.pending"));
    expect_spread(*again.store, committed ? 12 : 4);
  }
}

TEST(MutableFlushTest, FanOutStoppedBeforeItsCommitPointIsWrittenWholeByTheNextFlush) {
  testing::TempDir dir;
  {
    auto opened = open_at(dir.path(), 4);
    store_spread(*opened.store, 4);
    ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
    store_spread(*opened.store, 12);
    set_commit_fault_hook([](std::uint8_t g, index::CommitStep s) {
      return g == 0x12 && s == index::CommitStep::WritePending;
    });
    auto failed = run_await(opened.store->flush(true, false));
    set_commit_fault_hook({});
    ASSERT_FALSE(failed.has_value());
    // The ".new" files of the stopped commit do not count: the buckets they
    // hold must still be due for writing.
    ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
  }
  auto again = open_at(dir.path(), 4);
  EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), 32u);
  expect_spread(*again.store, 12);
}

// A bucket lock that fails part-way through the ".new" writes must leave the
// buckets already staged due for writing, or the next flush drops their files.
TEST(MutableFlushTest, FanOutWhoseBucketLockFailsMidWayKeepsEveryKeyAfterTheNextFlush) {
  testing::TempDir dir;
  {
    auto opened = open_at(dir.path(), 4);
    store_spread(*opened.store, 4);
    ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
    store_spread(*opened.store, 12);
    // New bucket 0 is empty; the third lock is that of the second bucket with keys.
    int locks = 0;
    set_commit_fault_hook([&locks](std::uint8_t g, index::CommitStep s) {
      return g == 0x12 && s == index::CommitStep::LockBucket && ++locks == 3;
    });
    auto failed = run_await(opened.store->flush(true, false));
    set_commit_fault_hook({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(locks, 3);
    ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
  }
  auto again = open_at(dir.path(), 4);
  EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), 32u);
  expect_spread(*again.store, 12);
}

// The first levels go ahead of the buckets; only groups with nothing on disk
// whose flush will not fan out get one, and the flush after them writes
// whole buckets that a reopen reads.
TEST(MutableFlushTest, FirstLevelsGoAheadOfTheFlushOnlyForGroupsWithoutLevels) {
  struct Case {
    const char* name;
    std::uint32_t settled;  // keys of group 0x12 flushed before
    std::uint32_t added;    // keys of group 0x12 in the store at the call
    bool level_ahead;       // "level" written by write_first_levels alone
    std::uint32_t level;    // the bucket count the flush leaves
  };
  for (const Case& c : std::vector<Case>{{"new group", 0, 3, true, 1},
                                         {"new group that fans out", 0, 5, false, 32},
                                         {"group with a level", 2, 4, false, 1}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path group = dir / "mutable/index/12";
    {
      auto opened = open_at(dir.path(), 4);
      auto& store = *opened.store;
      if (c.settled > 0) {
        store_spread(store, c.settled);
        ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
      }
      const std::string before = fs::exists(group / "level") ? testing::read_file(group / "level") : "";
      store_spread(store, c.added);
      ASSERT_TRUE(run_await(store.write_first_levels()).has_value());
      EXPECT_EQ(fs::exists(group / "level") ? testing::read_file(group / "level") : "",
                c.level_ahead ? level_bytes(1) : before);
      EXPECT_FALSE(fs::exists(group / "level.tmp"));
      if (c.settled == 0) {
        EXPECT_FALSE(fs::exists(group / "index_00"));  // no bucket before the flush
      }
      EXPECT_TRUE(store.keeps_lock_file());  // its changes are still due
      ASSERT_TRUE(run_await(store.flush(true, true)).has_value());
      EXPECT_EQ(loaded_mutable_group(store, 0x12).level_marker.load(), c.level);
    }
    EXPECT_EQ(testing::read_file(group / "level"), level_bytes(c.level));
    auto again = open_at(dir.path(), 4);
    EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), c.level);
    expect_spread(*again.store, c.added);
  }
}

// A group with no level and nothing dirty: its commit writes the marker
// alone, through the same switch as a fan-out, and says so when it fails.
TEST(MutableFlushTest, CommittingAGroupWithNothingToWriteWritesOnlyItsMarker) {
  struct Case {
    const char* name;
    const char* blocker;  // below the index folder; a regular file, or a folder holding one
    const char* context;  // nullptr: the commit succeeds
  };
  for (const Case& c : std::vector<Case>{{"free", nullptr, nullptr},
                                         {"folder blocked", "21", "Failed to create group directory for fan-out commit"},
                                         {"marker blocked", "21/level/x", "Failed to write level marker for empty group"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = open_at(dir.path());
    auto& group = loaded_mutable_group(*opened.store, 0x21);
    ASSERT_EQ(group.bucket_count.load(), 1u);
    ASSERT_EQ(group.level_marker.load(), 0u);
    ASSERT_FALSE(group.any_dirty());
    const fs::path index_dir = dir / "mutable/index";
    if (c.blocker != nullptr) {
      fs::create_directories((index_dir / c.blocker).parent_path());
      testing::write_file(index_dir / c.blocker, "in the way");
    }
    auto committed = run_await(commit_mutable_group(group, true, false, true));
    if (c.context == nullptr) {
      ASSERT_TRUE(committed.has_value()) << index::error_chain_text(committed.error());
      EXPECT_EQ(testing::read_file(index_dir / "21/level"), level_bytes(1));
      EXPECT_EQ(group.level_marker.load(), 1u);
      EXPECT_FALSE(fs::exists(index_dir / "21/index_00"));
      EXPECT_FALSE(fs::exists(index_dir / "21/level.pending"));
    } else {
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(index::newest_context(committed.error()), c.context);
      EXPECT_EQ(group.level_marker.load(), 0u);
    }
  }
}

// The background writer names a group it cannot write by its decimal number.
TEST(MutableFlushTest, BackgroundWriterLogsAGroupItCannotMarkByNumber) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(0x21, 0x10), value_of(5), 1)).has_value());
  fs::create_directories(dir / "mutable/index");
  testing::write_file(dir / "mutable/index/21", "a file where the group folder would be");
  test::LogCapture logs(base::kLogError, "vossel_storage::local::mutable_store");
  run_await(run_background_writer(opened.store, 0x21, 0));
  EXPECT_TRUE(logs.contains(base::kLogError, "Failed to write level marker for group 33: ")) << ::testing::PrintToString(logs.texts());
  EXPECT_TRUE(loaded_mutable_group(*opened.store, 0x21).any_dirty());
}

// A flush stopped after a level written ahead leaves that level and no
// bucket: the group reads empty, and the next flush writes it whole.
TEST(MutableFlushTest, AFlushStoppedAfterALevelWrittenAheadLeavesAnEmptyGroup) {
  testing::TempDir dir;
  {
    auto opened = open_at(dir.path(), 4);
    store_spread(*opened.store, 3);
    ASSERT_TRUE(run_await(opened.store->write_first_levels()).has_value());
    set_commit_fault_hook([](std::uint8_t g, index::CommitStep s) {
      return g == 0x12 && s == index::CommitStep::FirstBuckets;
    });
    auto failed = run_await(opened.store->flush(true, true));
    set_commit_fault_hook({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(dir / "mutable/index/12/index_00"));
    {
      auto reader = open_at(dir.path(), 4);
      EXPECT_FALSE(run_await(reader.store->get(partition_of(1), key_of(0x12, 8, 0), 1)).has_value());
    }
    ASSERT_TRUE(run_await(opened.store->flush(true, true)).has_value());
  }
  auto again = open_at(dir.path(), 4);
  expect_spread(*again.store, 3);
}

// Groups commit side by side: one group's failure is the flush's result, and
// every other group is still written before the flush returns.
TEST(MutableFlushTest, AFailingGroupLeavesEveryOtherGroupWritten) {
  testing::TempDir dir;
  {
    auto opened = open_at(dir.path());
    for (int g = 0; g < 256; ++g) {
      ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(static_cast<std::uint8_t>(g), 0x10),
                                                value_of(static_cast<std::uint64_t>(g) + 1), 4))
                      .has_value());
    }
    set_commit_fault_hook([](std::uint8_t g, index::CommitStep s) {
      return g == 0x12 && s == index::CommitStep::FirstBuckets;
    });
    auto failed = run_await(opened.store->flush(true, false));
    set_commit_fault_hook({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(index::newest_context(failed.error()), "Failed to flush store to disk");
    EXPECT_TRUE(loaded_mutable_group(*opened.store, 0x12).any_dirty());
    // A group's first level needs no switch: its marker, then its buckets.
    const fs::path group = dir / "mutable/index/12";
    EXPECT_EQ(testing::read_file(group / "level"), level_bytes(1));
    EXPECT_FALSE(fs::exists(group / "index_00"));
    EXPECT_FALSE(fs::exists(group / "index_00.new"));
  }
  auto again = open_at(dir.path());
  for (int g = 0; g < 256; ++g) {
    const auto key = key_of(static_cast<std::uint8_t>(g), 0x10);
    auto got = run_await(again.store->get(partition_of(1), key, 4));
    if (g == 0x12) {
      EXPECT_FALSE(got.has_value()) << "the failed group's value never reached the disk";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << g;
    EXPECT_EQ(*got, value_of(static_cast<std::uint64_t>(g) + 1)) << g;
  }
}

TEST(MutableFlushTest, BackgroundWriterWritesAChangeAfterItsDelay) {
  testing::TempDir dir;
  auto opened = open_at(dir.path(), 1000, 1);
  ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(0x44, 0x80), value_of(7), 1)).has_value());
  const fs::path file = dir / "mutable/index/44/index_00";
  // The flag clears when the write starts: wait for the file itself.
  auto written = [&] {
    std::error_code ec;
    return fs::file_size(file, ec) == 100u && !ec;
  };
  for (int i = 0; i < 600 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(written());
  EXPECT_FALSE(loaded_mutable_group(*opened.store, 0x44).any_dirty());
  EXPECT_EQ(testing::read_file(dir / "mutable/index/44/level"), level_bytes(1));
  EXPECT_FALSE(fs::exists(dir / "mutable/index/44/index_00.tmp"));
}

TEST(MutableFlushTest, TypedItemsStoreWritesBucketsWithoutLevels) {
  testing::TempDir dir;
  fs::create_directories(dir / "mutable/index");
  testing::write_file(dir / "mutable/version", std::string("\x02\0\0\0", 4));
  {
    auto opened = open_at(dir.path(), 1);
    ASSERT_EQ(opened.store->version(), MutableStoreVersion::TypedItems);
    store_spread(*opened.store, 3);
    ASSERT_TRUE(run_await(opened.store->flush(false, false)).has_value());
  }
  EXPECT_FALSE(fs::exists(dir / "mutable/index/12/level"));
  EXPECT_TRUE(fs::exists(dir / "mutable/index/12/index_08"));
  auto again = open_at(dir.path(), 1);
  EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), 256u);
  expect_spread(*again.store, 3);
}

TEST(MutableLockTest, HoldAndJoinFollowTheLockFile) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& store = *opened.store;
  EXPECT_TRUE(store.join_held_lock().has_value());
  opened.hold.reset();
  EXPECT_FALSE(store.join_held_lock().has_value());
  auto hold = run_await(store.hold_lock());
  ASSERT_TRUE(hold.has_value());
  ASSERT_TRUE(hold->has_value());
  EXPECT_TRUE((*hold)->held());
  EXPECT_TRUE(store.join_held_lock().has_value());
  auto memory = open_at(std::nullopt);
  EXPECT_FALSE(run_await(memory.store->hold_lock())->has_value());
  EXPECT_FALSE(memory.store->join_held_lock().has_value());
}

// Another process's change (a new epoch) reloads the store; when its group
// folder cannot be looked at, the reload fails instead of reading no groups,
// and the next operation reloads again.
TEST(MutableLockTest, AReloadThatCannotReadTheIndexFailsAndTheNextOneReloads) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& store = *opened.store;
  const Key32 k = key_of(0x5a, 0x77);
  ASSERT_TRUE(run_await(store.store(partition_of(1), k, value_of(4), 1)).has_value());
  ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
  opened.hold.reset();
  store_lock::release_idle_store_lock(store.store_lock());
  ASSERT_FALSE(store.store_lock()->state()->holds_lock_file());
  testing::write_file(dir / "mutable/epoch", std::string(store_lock::kStoreEpochSize, 'z'));
  fs::rename(dir / "mutable/index", dir / "mutable/index.real");
  fs::create_directory_symlink(dir / "mutable/index", dir / "mutable/index");  // a loop: ELOOP
  const auto reloads = store.reload_count();
  auto failed = run_await(store.get(partition_of(1), k, 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(index::newest_context(failed.error()), "Failed to reload a store another process changed")
      << index::error_chain_text(failed.error());
  EXPECT_EQ(store.reload_count(), reloads);
  fs::remove(dir / "mutable/index");
  fs::rename(dir / "mutable/index.real", dir / "mutable/index");
  auto got = run_await(store.get(partition_of(1), k, 1));
  ASSERT_TRUE(got.has_value()) << index::error_chain_text(got.error());
  EXPECT_EQ(*got, value_of(4));
  EXPECT_EQ(store.reload_count(), reloads + 1);
}

// Up to `max` items, waiting for each; fewer when the stream ends. A failure
// that ends the stream goes to `failure`, and is a test failure without one.
asio::awaitable<std::vector<MutableListItem>> take(MutableListStream& stream, std::size_t max,
                                                   std::optional<storage::StoreError>* failure = nullptr) {
  std::vector<MutableListItem> out;
  while (out.size() < max) {
    auto item = co_await stream.receive();
    if (!item) break;
    if (!*item) {
      if (failure == nullptr) ADD_FAILURE() << index::error_chain_text(item->error());
      else failure->emplace(std::move(*item).error());
      EXPECT_FALSE(co_await stream.receive()) << "a failure is the stream's last value";
      break;
    }
    out.push_back(**item);
  }
  co_return out;
}

std::vector<MutableListItem> drain(MutableListStream stream, std::optional<storage::StoreError>* failure = nullptr) {
  return run_await(take(stream, std::numeric_limits<std::size_t>::max(), failure));
}

TEST(MutableListTest, ListsOneKindByPartitionWithoutDeletedKeys) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& store = *opened.store;
  ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(0x01, 0x05, 1, 0xEE), value_of(1), 7)).has_value());
  ASSERT_TRUE(run_await(store.store(partition_of(2), key_of(0x90, 0x05, 2), value_of(2), 7)).has_value());
  ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(0x90, 0x06, 3), value_of(3), 8)).has_value());
  ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(0x91, 0x06, 4), value_of(4), 7)).has_value());
  ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(0x91, 0x06, 4), Value32{}, 7)).has_value());
  ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
  opened = OpenedMutableStore{};
  auto again = open_at(dir.path());

  auto all = drain(*run_await(again.store->list(Partition16{}, 7)));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, key_of(0x01, 0x05, 1, 7));  // the stored key carries the kind
  EXPECT_EQ(all[0].value, value_of(1));
  EXPECT_EQ(all[1].value, value_of(2));
  auto one = drain(*run_await(again.store->list(partition_of(2), 7)));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value, value_of(2));
  EXPECT_TRUE(drain(*run_await(again.store->list(Partition16{}, 0))).empty());
  EXPECT_TRUE(drain(*run_await(again.store->list(Partition16{}, 0x107))).empty());
  EXPECT_EQ(drain(*run_await(again.store->list(Partition16{}, 8))).size(), 1u);
}

// The listing streams: its queue never holds more than its bound, and a
// fan-out while the consumer lags neither repeats nor loses an entry.
TEST(MutableListTest, StreamStaysBoundedAndSurvivesAFanOutMidway) {
  testing::TempDir dir;
  auto opened = open_at(dir.path(), 64);
  auto& store = *opened.store;
  constexpr std::uint32_t kEntries = 6000;
  auto put = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i)
      ASSERT_TRUE(run_await(store.store(Partition16{}, key_of(0x10, static_cast<std::uint8_t>(i * 37), i), value_of(i + 1), 7)));
  };
  put(0, kEntries / 4);
  ASSERT_TRUE(run_await(store.flush(true, false)));  // fans the group out
  const auto fanned = loaded_mutable_group(store, 0x10).bucket_count.load();
  ASSERT_GT(fanned, 1u);
  put(kEntries / 4, kEntries);  // buckets past the limit again, left for the next flush

  auto stream = run_await(store.list(Partition16{}, 7));
  ASSERT_TRUE(stream.has_value()) << index::error_chain_text(stream.error());
  std::vector<MutableListEntry> queued;
  EXPECT_LE(stream->try_receive_many(queued, kEntries), kListQueueCapacity);
  auto seen = run_await(take(*stream, kEntries / 3));
  ASSERT_TRUE(run_await(store.flush(true, false)));
  ASSERT_GT(loaded_mutable_group(store, 0x10).bucket_count.load(), fanned);
  auto rest = drain(std::move(*stream));
  for (const auto& entry : queued) {
    ASSERT_TRUE(entry.has_value()) << index::error_chain_text(entry.error());
    seen.push_back(*entry);
  }
  seen.insert(seen.end(), rest.begin(), rest.end());

  std::set<std::uint64_t> values;
  for (const auto& item : seen) values.insert(test::value_number(item.value));
  EXPECT_EQ(seen.size(), kEntries);
  EXPECT_EQ(values.size(), kEntries);
}

TEST(MutableListTest, UnreadableBucketFailsTheListBeforeAnyItem) {
  struct Case {
    const char* name;
    const char* file;  // under the store's index folder
    std::string bytes;
  };
  const Case cases[] = {
      {"damaged bucket file", "f0/index_00", test::bucket_bytes(3, 2, {0, 9}, 2, 0xF0)},
      {"level of an impossible bucket count", "f0/level", level_bytes(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      auto opened = open_at(dir.path());
      ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(0x01, 0x05), value_of(1), 7)).has_value());
      ASSERT_TRUE(run_await(opened.store->store(partition_of(1), key_of(0xF0, 0x05), value_of(1), 7)).has_value());
      ASSERT_TRUE(run_await(opened.store->flush(true, false)).has_value());
    }
    testing::write_file(dir / "mutable/index" / c.file, c.bytes);
    MutableStoreOptions options;
    options.root = dir.path();
    options.fail_on_corrupt = true;
    auto opened = run_await(open_local_mutable_store(options));
    ASSERT_TRUE(opened.has_value());
    for (const std::uint32_t kind : {7u, 0x107u}) {  // a kind no key byte can hold reads the store all the same
      auto listed = run_await(opened->store->list(Partition16{}, kind));
      ASSERT_FALSE(listed.has_value()) << kind;
      EXPECT_EQ(listed.error().kind(), error_set::KindId::Internal);
      EXPECT_EQ(index::newest_context(listed.error()), "Failed to deserialize mutable store bucket");
    }
  }
}

// The listing releases its claim before it streams, so a reload can empty a
// bucket it has not sent yet; when that bucket cannot be read again, the
// stream ends with the failure instead of ending short.
TEST(MutableListTest, ABucketThatCannotBeReadAgainEndsTheStreamWithTheFailure) {
  testing::TempDir dir;
  constexpr std::uint32_t kFirstGroup = 2 * kListQueueCapacity;  // more than the queue holds
  {
    auto opened = open_at(dir.path());
    for (std::uint32_t i = 0; i < kFirstGroup; ++i)
      ASSERT_TRUE(run_await(opened.store->store(Partition16{}, key_of(0x01, static_cast<std::uint8_t>(i * 37), i),
                                                value_of(i + 1), 7)));
    ASSERT_TRUE(run_await(opened.store->store(Partition16{}, key_of(0xF0, 0x05), value_of(1), 7)));
    ASSERT_TRUE(run_await(opened.store->flush(true, false)));
  }
  MutableStoreOptions options;
  options.root = dir.path();
  options.fail_on_corrupt = true;
  auto opened = run_await(open_local_mutable_store(options));
  ASSERT_TRUE(opened.has_value());
  auto& store = *opened->store;
  auto stream = run_await(store.list(Partition16{}, 7));
  ASSERT_TRUE(stream.has_value()) << index::error_chain_text(stream.error());
  // The producer waits on the full queue inside the first group; group f0 is
  // emptied and damaged before it gets there.
  testing::write_file(dir / "mutable/index/f0/index_00", test::bucket_bytes(3, 2, {0, 9}, 2, 0xF0));
  ASSERT_TRUE(run_await(store.reload()));
  std::optional<storage::StoreError> failure;
  const auto seen = drain(std::move(*stream), &failure);
  EXPECT_EQ(seen.size(), kFirstGroup);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), error_set::KindId::Internal);
  EXPECT_EQ(index::newest_context(*failure), "Failed to deserialize mutable store bucket");
}

// The bucket files of a group folder under their own names, with their bytes.
std::map<std::string, std::string> named_bucket_files(const fs::path& group) {
  std::map<std::string, std::string> out;
  if (!fs::exists(group)) return out;
  for (const auto& entry : fs::directory_iterator(group)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("index_", 0) == 0 && name.find('.') == std::string::npos)
      out[name] = testing::read_file(entry.path());
  }
  return out;
}

bool has_temporary_files(const fs::path& group) {
  if (!fs::exists(group)) return false;
  for (const auto& entry : fs::directory_iterator(group))
    if (entry.path().extension() == ".tmp") return true;
  return false;
}

// An immutable store whose flush only looks at the mutable group's folder:
// no bucket file may have changed under its name while it runs.
class WatchingImmutableFlush final : public vossel::testing::ForwardingStorage {
 public:
  WatchingImmutableFlush(fs::path group, bool fails)
      : ForwardingStorage(nullptr), group_(std::move(group)), fails_(fails), before_(named_bucket_files(group_)) {}
  F<void> flush_store(std::uint8_t, std::uint8_t) override {
    ++calls;
    named_unchanged = named_bucket_files(group_) == before_;
    if (fails_) co_return std::unexpected(storage::StoreError::internal("immutable flush refused"));
    co_return std::expected<void, storage::StoreError>();
  }
  int calls = 0;
  bool named_unchanged = false;

 private:
  fs::path group_;
  bool fails_;
  std::map<std::string, std::string> before_;
};

// The records' files take their names only after the data they name was
// flushed: while the immutable flush runs no bucket file changed under its
// name, a failed one leaves every bucket file as it was and every change due,
// and a successful one leaves whole buckets a reopen reads.
TEST(MutableFlushTest, FlushBehindNamesNoBucketBeforeTheImmutableFlushSucceeded) {
  struct Case {
    const char* name;
    std::uint32_t settled;  // keys of group 0x12 flushed before
    std::uint32_t added;    // keys of group 0x12 in the store at the call
    bool immutable_fails;
    std::uint32_t level;  // the bucket count a successful flush leaves
  };
  for (const Case& c : std::vector<Case>{{"new group", 0, 3, false, 1},
                                         {"group with a level", 2, 4, false, 1},
                                         {"group that fans out", 2, 5, false, 32},
                                         {"new group, immutable flush fails", 0, 3, true, 1},
                                         {"group with a level, immutable flush fails", 2, 4, true, 1},
                                         {"group that fans out, immutable flush fails", 2, 5, true, 32}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path group = dir / "mutable/index/12";
    {
      auto opened = open_at(dir.path(), 4);
      auto& store = *opened.store;
      if (c.settled > 0) {
        store_spread(store, c.settled);
        ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
      }
      store_spread(store, c.added);
      const auto before = named_bucket_files(group);
      auto immutable = std::make_shared<WatchingImmutableFlush>(group, c.immutable_fails);
      auto flushed = run_await(store.flush_behind(immutable));
      EXPECT_EQ(immutable->calls, 1);
      EXPECT_TRUE(immutable->named_unchanged);
      EXPECT_FALSE(has_temporary_files(group));
      if (c.immutable_fails) {
        ASSERT_FALSE(flushed.has_value());
        EXPECT_NE(flushed.error().display().find("immutable flush refused"), std::string::npos);
        EXPECT_EQ(named_bucket_files(group), before);
        EXPECT_TRUE(store.keeps_lock_file());  // its changes are still due
        ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
      } else {
        ASSERT_TRUE(flushed.has_value()) << index::error_chain_text(flushed.error());
        EXPECT_FALSE(store.keeps_lock_file());
      }
      EXPECT_EQ(loaded_mutable_group(store, 0x12).level_marker.load(), c.level);
    }
    auto again = open_at(dir.path(), 4);
    EXPECT_EQ(loaded_mutable_group(*again.store, 0x12).bucket_count.load(), c.level);
    expect_spread(*again.store, c.added);
  }
}

// An immutable store whose flush always succeeds at once.
class SettledImmutableFlush final : public vossel::testing::ForwardingStorage {
 public:
  SettledImmutableFlush() : ForwardingStorage(nullptr) {}
  F<void> flush_store(std::uint8_t, std::uint8_t) override { co_return std::expected<void, storage::StoreError>(); }
};

asio::awaitable<std::expected<void, storage::StoreError>> flushes_behind_at_once(
    LocalMutableStore& store, std::shared_ptr<store::ImmutableStorage> immutable) {
  const auto executor = co_await asio::this_coro::executor;
  auto join = std::make_shared<store::TaskJoin>();
  for (int i = 0; i < 4; ++i) store::spawn_joined(executor, join, store.flush_behind(immutable));
  co_return co_await store::wait_joined(join);
}

// Calls ending at once each flush the store behind the immutable one (a
// writer's own flush, a reader's flush after its call). Each holds the
// groups it staged until it publishes them; they take turns instead of each
// holding some groups another still waits for.
TEST(MutableFlushTest, FlushesBehindAtOnceAllEnd) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& store = *opened.store;
  auto immutable = std::make_shared<SettledImmutableFlush>();
  // As inside a writing call: the store is claimed for writing, so no
  // flush waits for another's claim.
  std::optional<store_lock::StoreLockGuard> claim;
  {
    auto claimed = run_await(store_lock::claim_store_lock(store.store_lock(), true));
    ASSERT_TRUE(claimed.has_value());
    claim.emplace(std::move(*claimed));
  }
  for (std::uint32_t round = 0; round < 40; ++round) {
    for (std::uint32_t g = 0; g < 64; ++g)
      ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(static_cast<std::uint8_t>(g * 4), 1, round),
                                        value_of(round + 1), 1))
                      .has_value());
    auto flushed = testing::run_on_pool(flushes_behind_at_once(store, immutable), 8, std::chrono::seconds(30));
    ASSERT_TRUE(flushed.has_value()) << "round " << round << ": the flushes never ended";
    ASSERT_TRUE(flushed->has_value()) << index::error_chain_text(flushed->error());
    ASSERT_FALSE(store.keeps_lock_file()) << "round " << round;
  }
  claim.reset();
  opened.hold.reset();
  auto again = open_at(dir.path());
  for (std::uint32_t g = 0; g < 64; ++g) {
    auto got = run_await(again.store->get(partition_of(1), key_of(static_cast<std::uint8_t>(g * 4), 1, 39), 1));
    ASSERT_TRUE(got.has_value()) << g;
    EXPECT_EQ(*got, value_of(40));
  }
}

// Getting ready for changes tells other processes of a change (a new epoch)
// ahead of the first one, which then writes no epoch of its own; the store
// itself changes nothing.
TEST(MutableStoreLockTest, PreparingForChangesWritesTheEpochTheFirstChangeWouldWrite) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& store = *opened.store;
  // As a call finds it: the opening's claim given back, the store held for reading.
  opened.hold.reset();
  store_lock::release_idle_store_lock(store.store_lock());
  auto held = run_await(store.hold_lock());
  ASSERT_TRUE(held.has_value() && held->has_value());
  ASSERT_TRUE(run_await(store.get(partition_of(1), key_of(0x12, 1), 1)).error().is<error_set::AddressNotFound>());
  const std::string before = testing::read_file(dir / "mutable/epoch");
  ASSERT_TRUE(run_await(store.prepare_for_changes()).has_value());
  const std::string prepared = testing::read_file(dir / "mutable/epoch");
  EXPECT_NE(prepared, before);
  EXPECT_FALSE(store.keeps_lock_file());  // nothing is due
  ASSERT_TRUE(run_await(store.store(partition_of(1), key_of(0x12, 1), value_of(7), 1)).has_value());
  EXPECT_EQ(testing::read_file(dir / "mutable/epoch"), prepared);
  ASSERT_TRUE(run_await(store.flush(true, false)).has_value());
  EXPECT_EQ(*run_await(store.get(partition_of(1), key_of(0x12, 1), 1)), value_of(7));
}

}  // namespace
}  // namespace vossel::mutable_store
