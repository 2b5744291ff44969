#include "vossel/pack/packfile_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_test_support.hpp"
#include "vossel/pack/packstore_append.hpp"

namespace vossel::pack::test {
namespace {

using ::testing::HasSubstr;

TEST(PackfileSync, SyncClearsNeedsSyncAndASecondSyncDoesNoIo) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abc"))));
  auto packfile = packstore->packfiles[0];
  EXPECT_TRUE(packfile->needs_sync.load());
  ASSERT_TRUE(run_await(sync_packfiles(packstore)));
  EXPECT_FALSE(packfile->needs_sync.load());
  // Every flush of this descriptor would fail: a success proves no I/O ran.
  packfile->file = unsyncable_file();
  EXPECT_TRUE(run_await(sync_packfile(packfile)));
}

TEST(PackfileSync, FailedSyncWithdrawsThePackfileForGood) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abc"))));
  auto packfile = packstore->packfiles[0];
  packfile->file = unsyncable_file();

  auto synced = run_await(sync_packfiles(packstore));
  ASSERT_FALSE(synced);
  EXPECT_THAT(synced.error().display(), HasSubstr("Failed syncing packfiles"));
  bool inner_message = false;
  for (const auto& frame : synced.error().trace().locations)
    if (frame.context && *frame.context == "Failed syncing packstore file") inner_message = true;
  EXPECT_TRUE(inner_message);
  EXPECT_TRUE(packfile->needs_sync.load());
  EXPECT_TRUE(packfile->sync_failed.load());
  EXPECT_FALSE(packfile->sealed.load());
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));

  auto again = run_await(sync_packfile(packfile));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Packstore file failed an earlier sync");
  auto next = run_await(append_payload(packstore, bytes_of("de")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pack_file, 2u);
}

TEST(PackfileSync, StopWritesOnANonWritableIdOnlyMeetsTheTarget) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "1", "0123456789");
  auto packstore = new_packstore(tmp.path(), nullptr, 5);  // "1" is full at load
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  ASSERT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));
  packstore->packfiles[0]->sealed = false;
  packstore->packfiles[0]->needs_sync = true;
  run_void(stop_packfile_writes(packstore, 1));
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));
  // No sealing task ran for it.
  EXPECT_FALSE(packstore->packfiles[0]->sealed.load());
  EXPECT_TRUE(packstore->packfiles[0]->needs_sync.load());

  run_void(stop_packfile_writes(packstore, 2));
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(packstore->packfiles[1]->sealed.load());
}

TEST(PackfileSync, PendingMarksLoadBeforeSyncing) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "1", "abc");
  auto packstore = new_packstore(tmp.path());
  add_pending_mark(*packstore, {1, 3});
  ASSERT_TRUE(run_await(sync_packfiles(packstore)));
  ASSERT_EQ(packstore->packfiles.size(), 1u);
  EXPECT_FALSE(packstore->packfiles[0]->needs_sync.load());
  EXPECT_TRUE(packstore->pending_marks.empty());
}

TEST(PackfileSync, UnloadedPackstoreHasNothingToSync) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  EXPECT_TRUE(run_await(sync_packfiles(packstore)));
  EXPECT_FALSE(fs::exists(tmp.path() / "pack"));
}

}  // namespace
}  // namespace vossel::pack::test
