// Packstore edits of compaction: which packfiles are offered back to appends,
// and truncating emptied packfiles (in the middle they stay and take appends,
// at the end they go).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_append.hpp"
#include "vossel/store/compact_packstore.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

// A packstore in `folder`/"pack" whose packfiles seal at 1000 bytes.
std::shared_ptr<pack::Packstore> loaded_packstore(const fs::path& folder, std::size_t writable_target) {
  auto packstore = pack::new_packstore(folder, nullptr, 1000);
  packstore->writable_target = writable_target;
  auto loaded = run_await(pack::load_packstore(packstore));
  EXPECT_TRUE(loaded.has_value());
  return packstore;
}

asio::awaitable<std::uint32_t> append(std::shared_ptr<pack::Packstore> packstore, std::size_t size) {
  auto bytes = std::make_shared<const io::Bytes>(size, std::uint8_t{7});
  auto location = co_await pack::append_payload(std::move(packstore), std::move(bytes));
  co_return location ? location->pack_file : 0;
}

bool writable(const pack::Packstore& packstore, std::uint32_t id) {
  return std::find(packstore.writable.begin(), packstore.writable.end(), id) != packstore.writable.end();
}

asio::awaitable<bool> readmit(std::shared_ptr<pack::Packstore> packstore, std::vector<std::uint32_t> ids) {
  co_await readmit_packfiles(std::move(packstore), std::move(ids));
  co_return true;
}

TEST(CompactPackstoreTest, ReadmitsOnlyPackfilesThatMayTakeAppends) {
  testing::TempDir dir;
  auto packstore = loaded_packstore(dir.path(), 4);
  ASSERT_EQ(packstore->packfiles.size(), 4u);
  ASSERT_TRUE(run_await(stop_candidate_writes(packstore, {1, 2, 3, 4})).has_value());
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_FALSE(writable(*packstore, id));
  struct Case {
    std::uint32_t id;
    std::uint64_t length;
    bool sync_failed;
    bool sealed;
    bool readmitted;
  };
  const Case cases[] = {
      {1, 10, false, false, true},
      {2, 1000, false, false, false},  // at the seal threshold
      {3, 10, true, false, false},
      {4, 10, false, true, false},
  };
  for (const auto& c : cases) {
    auto& packfile = *packstore->packfiles[c.id - 1];
    packfile.data.length = c.length;
    packfile.sync_failed = c.sync_failed;
    packfile.sealed = c.sealed;
  }
  ASSERT_TRUE(run_await(readmit(packstore, {1, 2, 3, 4})));
  for (const auto& c : cases) EXPECT_EQ(writable(*packstore, c.id), c.readmitted) << c.id;
}

// Withdrawn candidates that cannot be replaced are not compacted, so they
// must keep taking appends.
TEST(CompactPackstoreTest, AFailedRefillLeavesTheCandidatesWritable) {
  testing::TempDir dir;
  auto packstore = loaded_packstore(dir.path(), 2);
  ASSERT_EQ(packstore->writable, (std::vector<std::uint32_t>{1, 2}));
  // The next packfile's name is taken by a folder, so it cannot be opened.
  fs::create_directory(dir.path() / "pack" / "3");
  auto stopped = run_await(stop_candidate_writes(packstore, {1, 2}));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().display().find("Failed opening packstore file"), std::string::npos)
      << stopped.error().display();
  EXPECT_EQ(packstore->packfiles.size(), 2u);
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{1, 2}));
  const auto id = run_await(append(packstore, 100));
  EXPECT_TRUE(id == 1u || id == 2u) << id;
}

TEST(CompactPackstoreTest, TruncationKeepsMiddlePackfilesAndDropsTrailingOnes) {
  testing::TempDir dir;
  const auto folder = dir.path() / "pack";  // the packstore's own folder
  auto packstore = loaded_packstore(dir.path(), 1);
  ASSERT_EQ(run_await(append(packstore, 300)), 1u);

  auto refused = run_await(truncate_compacted_packfile(packstore, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Cannot truncate a writeable packfile"), std::string::npos);
  for (std::uint32_t id : {0u, 9u}) {
    auto invalid = run_await(truncate_compacted_packfile(packstore, id));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_NE(invalid.error().display().find("Invalid packfile"), std::string::npos) << id;
  }
  auto memory = pack::new_packstore(std::nullopt);
  EXPECT_FALSE(run_await(truncate_compacted_packfile(memory, 1)).has_value());

  // Packfile 1 is in the middle once packfile 2 took over the appends.
  ASSERT_TRUE(run_await(stop_candidate_writes(packstore, {1})).has_value());
  ASSERT_EQ(run_await(append(packstore, 200)), 2u);
  ASSERT_TRUE(run_await(truncate_compacted_packfile(packstore, 1)).has_value());
  EXPECT_EQ(fs::file_size(folder / "1"), 0u);
  EXPECT_EQ(packstore->packfiles.size(), 2u);
  EXPECT_TRUE(writable(*packstore, 1));

  // Truncating the last one drops it and every empty one before it, down to the minimum.
  ASSERT_TRUE(run_await(stop_candidate_writes(packstore, {2})).has_value());
  ASSERT_EQ(packstore->packfiles.size(), 2u);  // packfile 1 already takes the appends
  ASSERT_TRUE(run_await(truncate_compacted_packfile(packstore, 2)).has_value());
  EXPECT_EQ(packstore->packfiles.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "2"));
  EXPECT_EQ(packstore->writable, std::vector<std::uint32_t>{1});
  EXPECT_EQ(run_await(append(packstore, 50)), 1u);
}

// An emptied packfile starts over: nothing of its old length stays recorded,
// not even where its writeback had got to.
TEST(CompactPackstoreTest, TruncationResetsEveryLengthOfThePackfile) {
  testing::TempDir dir;
  ASSERT_EQ(run_await(append(loaded_packstore(dir.path(), 1), 300)), 1u);
  auto packstore = loaded_packstore(dir.path(), 1);  // opened at 300 bytes
  auto first = packstore->packfiles.at(0);
  ASSERT_EQ(first->writeback_from.load(), 300u);
  ASSERT_TRUE(run_await(stop_candidate_writes(packstore, {1})).has_value());
  ASSERT_TRUE(run_await(truncate_compacted_packfile(packstore, 1)).has_value());
  EXPECT_EQ(first->data.length, 0u);
  EXPECT_EQ(first->published_length.load(), 0u);
  EXPECT_FALSE(first->needs_sync.load());
  EXPECT_EQ(first->writeback_from.load(), 0u);
}

// A packfile whose earlier sync failed is trusted again once it is emptied
// and its truncation synced: it takes appends, and its syncs succeed again.
TEST(CompactPackstoreTest, ASyncedTruncationClearsTheSyncFailedMark) {
  testing::TempDir dir;
  auto packstore = loaded_packstore(dir.path(), 1);
  ASSERT_EQ(run_await(append(packstore, 300)), 1u);
  ASSERT_TRUE(run_await(stop_candidate_writes(packstore, {1})).has_value());
  ASSERT_EQ(run_await(append(packstore, 200)), 2u);
  auto first = packstore->packfiles[0];
  first->sync_failed.store(true);
  ASSERT_FALSE(run_await(pack::sync_packfile(first)).has_value());

  ASSERT_TRUE(run_await(truncate_compacted_packfile(packstore, 1)).has_value());
  EXPECT_FALSE(first->sync_failed.load());
  EXPECT_TRUE(writable(*packstore, 1));
  ASSERT_TRUE(run_await(stop_candidate_writes(packstore, {2})).has_value());
  ASSERT_EQ(run_await(append(packstore, 50)), 1u);
  EXPECT_TRUE(run_await(pack::sync_packfile(first)).has_value());
}

}  // namespace
}  // namespace vossel::store
