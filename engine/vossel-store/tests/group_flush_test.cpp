#include "vossel/store/group_flush.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "vossel/index/index_error.hpp"
#include "vossel/pack/packstore.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/store_lock/store_lock.hpp"
#include "vossel/testing/test_support.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

template <class A>
void drive(A awaitable) {
  run_await([](A a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  }(std::move(awaitable)));
}

OpenedStore open_at(const fs::path& root) {
  auto opened = run_await(open_local_immutable_store(StoreOptions{root, kDefaultTuning, {}}));
  if (!opened) ADD_FAILURE() << opened.error().display();
  return std::move(*opened);
}

TEST(GroupFlushTest, MarkedBucketIsWrittenWithTheGroupsLevelMarker) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& group = test::loaded_index_group(*opened.store, 3);
  group.slot(0).bucket.loaded = true;
  group.dirty[0].store(1);
  EXPECT_TRUE(opened.store->keeps_lock_file());
  drive(flush_group(opened.store, 3));
  EXPECT_TRUE(fs::exists(dir / "immutable/index/03/index_00"));
  EXPECT_TRUE(fs::exists(dir / "immutable/index/03/level"));
  EXPECT_EQ(group.dirty[0].load(), 0u);
  EXPECT_FALSE(opened.store->has_dirty_buckets());
}

// A rewrite goes to a new file renamed over the old one: a crash inside it
// never leaves a torn bucket under the bucket's name.
TEST(GroupFlushTest, RewritingABucketReplacesItsFile) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& group = test::loaded_index_group(*opened.store, 3);
  group.slot(0).bucket.loaded = true;
  group.dirty[0].store(1);
  drive(flush_group(opened.store, 3));
  const auto bucket = dir / "immutable/index/03/index_00";
  const auto earlier = dir / "earlier";
  fs::create_hard_link(bucket, earlier);
  group.dirty[0].store(1);
  drive(flush_group(opened.store, 3));
  EXPECT_EQ(group.dirty[0].load(), 0u);
  EXPECT_FALSE(fs::equivalent(bucket, earlier));
  EXPECT_EQ(fs::hard_link_count(bucket), 1u);
  EXPECT_FALSE(fs::exists(dir / "immutable/index/03/index_00.tmp"));
}

TEST(GroupFlushTest, NothingMarkedOrStoreGoneDoesNothing) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  drive(flush_group(opened.store, 4));
  EXPECT_FALSE(fs::exists(dir / "immutable/index"));
  std::weak_ptr<LocalImmutableStore> weak = opened.store;
  opened = {};
  drive(flush_group(weak, 4));
  EXPECT_FALSE(fs::exists(dir / "immutable/index"));
}

TEST(GroupFlushTest, CommitTaskRecordsThatItRan) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& group = test::loaded_index_group(*opened.store, 9);
  group.slot(0).bucket.loaded = true;
  group.dirty[0].store(1);
  auto state = std::make_shared<CommitTaskState>();
  auto registration = state->finished.register_waiter();
  auto outcome = run_await(commit_group_task(opened.store, 9, state, true, false));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(state->has_run.load());
  EXPECT_TRUE(registration.woken());
  EXPECT_TRUE(fs::exists(dir / "immutable/index/09/index_00"));
  EXPECT_EQ(group.dirty[0].load(), 0u);
}

// The first commit of a group makes its folder before the level and the
// packfile sync run side by side; a folder that cannot be made is named so.
TEST(GroupFlushTest, CommitTaskNamesAGroupFolderThatCannotBeMade) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& group = test::loaded_index_group(*opened.store, 9);
  group.slot(0).bucket.loaded = true;
  group.dirty[0].store(1);
  fs::create_directories(dir / "immutable/index");
  fs::create_symlink(dir / "gone", dir / "immutable/index/09");  // nothing to read, no folder to make
  auto outcome = run_await(commit_group_task(opened.store, 9, std::make_shared<CommitTaskState>(), true, false));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(index::newest_context(outcome.error()), "Failed to create group directory for fan-out commit");
  EXPECT_EQ(group.committed_bucket_count.load(), 0u);
  EXPECT_NE(group.dirty[0].load(), 0u);
}

// A task cancelled while it waits for the commit lock still wakes its waiter.
TEST(GroupFlushTest, CommitTaskCancelledBeforeTheCommitWakesItsWaiter) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& group = test::loaded_index_group(*opened.store, 9);
  auto commit = group.commit_lock.try_lock();
  ASSERT_TRUE(commit.has_value());
  auto state = std::make_shared<CommitTaskState>();
  auto registration = state->finished.register_waiter();
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<bool> succeeded;
  auto done = [&](std::exception_ptr, std::expected<void, storage::StoreError> outcome) {
    succeeded = outcome.has_value();
  };
  asio::co_spawn(ctx, commit_group_task(opened.store, 9, state, true, false),
                 asio::bind_cancellation_slot(signal.slot(), done));
  ctx.poll();
  ASSERT_FALSE(succeeded.has_value());  // waiting for the commit lock
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  ASSERT_TRUE(succeeded.has_value());
  EXPECT_FALSE(*succeeded);
  EXPECT_TRUE(state->has_run.load());
  EXPECT_TRUE(registration.woken());
}

// However often its writes fail, a store with an unwritten bucket keeps the
// lock file, so no other process changes the files under it.
TEST(GroupFlushTest, StoreWhoseWritesKeepFailingKeepsTheLock) {
  testing::TempDir dir;
  auto opened = open_at(dir.path());
  auto& group = test::loaded_index_group(*opened.store, 3);
  group.slot(0).bucket.loaded = true;
  group.dirty[0].store(1);
  fs::create_directories(dir / "immutable/index");
  testing::write_file(dir / "immutable/index/03", "a file where the group folder belongs");
  opened.claim.reset();
  auto state = opened.store->store_lock()->state();
  EXPECT_TRUE(state->holds_lock_file());  // kept for the dirty bucket
  for (std::uint32_t round = 0; round < 5; ++round) {
    drive(flush_group(opened.store, 3));
    EXPECT_EQ(group.dirty[0].load(), 1u) << round;  // still unwritten, not dropped
    EXPECT_TRUE(opened.store->keeps_lock_file()) << round;
    EXPECT_TRUE(state->holds_lock_file()) << round;
  }
}

// While a group's packstore is in use the lock file is not given up, even
// with every claim gone and nothing dirty; once it is free, it is.
TEST(GroupFlushTest, StoreWhosePackstoreIsInUseIsNotReadyToRelease) {
  struct Case {
    const char* name;
    storage::AsyncRwLock pack::Packstore::*lock;
  };
  for (const auto& c : {Case{"packfile list", &pack::Packstore::packfiles_lock},
                        Case{"writable list", &pack::Packstore::writable_lock}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = open_at(dir.path());
    auto packstore = opened.store->packstore(7);
    EXPECT_TRUE(opened.store->ready_to_release());
    auto in_use = ((*packstore).*c.lock).try_lock_shared();  // as an append holds it
    ASSERT_TRUE(in_use.has_value());
    EXPECT_FALSE(opened.store->ready_to_release());
    auto state = opened.store->store_lock()->state();
    opened.claim.reset();
    EXPECT_TRUE(state->holds_lock_file());
    in_use.reset();
    // A retry may have given it up already; releasing now settles it either way.
    store_lock::release_idle_store_lock(opened.store->store_lock());
    EXPECT_FALSE(state->holds_lock_file());
  }
}

}  // namespace
}  // namespace vossel::store
