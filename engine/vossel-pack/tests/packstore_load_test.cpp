/*
 * Builds pack folders by hand in a temporary directory, loads them and checks which packfiles the
 * loaded packstore ends up with, how long each is and which are writable. new_packstore reads
 * nothing by itself, so files, links and pending marks are put in place before load_packstore
 * runs. Ids start at 1 and have no gaps after a load, so the packfile with id n sits at
 * packfiles[n - 1]. A failed load and a reset both leave that list empty, and the next load then
 * reads the folder afresh.
 */
#include "vossel/pack/packstore_load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pack_test_support.hpp"
#include "vossel/pack/packstore_sizes.hpp"

namespace vossel::pack::test {
namespace {

using ::testing::HasSubstr;

// One leading plus and leading zeros are accepted, so "+7" and "007" both name packfile 7.
// 4294967296 is one past the 32-bit range and has to be refused, as wrapping would turn it into id
// 0.
TEST(PackfileName, AcceptsOnlyDecimalU32) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> id;
  } cases[] = {{"1", 1},         {"42", 42},          {"+7", 7},         {"007", 7},
               {"4294967295", 0xFFFFFFFFu},           {"4294967296", std::nullopt},
               {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1.pack", std::nullopt},
               {"notes", std::nullopt}, {" 1", std::nullopt}, {"++1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_packfile_name(c.name), c.id) << c.name;
}

// The largest id with a file is 3, so the missing 2 is created empty and the total is 3 + 0 + 5 =
// 8 bytes. The folder named 7 does not raise the largest id; if it did, files 4 to 6 would appear
// as well.
TEST(PackstoreLoad, OpensEveryIdUpToTheLargestAndIgnoresOtherEntries) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pack";
  fs::create_directories(dir / "7");
  write_file(dir / "1", "abc");
  write_file(dir / "3", "defgh");
  write_file(dir / "notes", "x");
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(packstore)));

  ASSERT_EQ(packstore->packfiles.size(), 3u);
  EXPECT_TRUE(fs::is_regular_file(dir / "2"));
  EXPECT_EQ(fs::file_size(dir / "2"), 0u);
  EXPECT_EQ(packfile_open_lengths(packstore->packfiles), (std::vector<std::uint32_t>{3, 0, 5}));
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(packstore->total_size.load(), 8u);
  EXPECT_FALSE(fs::exists(dir / "4"));
  EXPECT_TRUE(fs::is_directory(dir / "7"));
}

TEST(PackstoreLoad, ANumberedLinkCountsByWhatItLeadsTo) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pack";
  fs::create_directories(dir / "sub");
  write_file(dir / "1", "abc");
  write_file(tmp.path() / "outside", "defg");
  fs::create_symlink(tmp.path() / "outside", dir / "4");
  fs::create_symlink(dir / "sub", dir / "9");
  fs::create_symlink(tmp.path() / "nowhere", dir / "12");
  auto packstore = new_packstore(tmp.path());
  auto loaded = run_await(load_packstore(packstore));
  // The dangling link fails the load as its status read does; without it the
  // link to a file counts and the link to a folder does not.
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().display(), HasSubstr("Failed reading packstore file " + (dir / "12").string()));
  EXPECT_TRUE(packstore->packfiles.empty());
  fs::remove(dir / "12");
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  // The link named 4 counts with the 4 bytes of its target, and ids 2 and 3 are filled in as empty
  // packfiles.
  EXPECT_EQ(packfile_open_lengths(packstore->packfiles), (std::vector<std::uint32_t>{3, 0, 0, 4}));
  // Counting the link to a folder would have made 9 the largest id and created 5 to 8.
  EXPECT_FALSE(fs::exists(dir / "5"));
  EXPECT_TRUE(fs::is_symlink(dir / "9"));
}

// A packfile whose length equals the threshold is already sealed. The load then adds an empty
// packfile 2, so that there is one to append to.
TEST(PackstoreLoad, FileAtTheSealThresholdIsSealedAndTheNextIdTakesOver) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pack";
  fs::create_directories(dir);
  make_sparse(dir / "1", kSealThreshold);
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  ASSERT_EQ(packstore->packfiles.size(), 2u);
  EXPECT_TRUE(packstore->packfiles[0]->sealed.load());
  EXPECT_FALSE(packstore->packfiles[1]->sealed.load());
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));
  // 0xC0000000 is 3 GiB, which fits an unsigned 32-bit length but not a signed one.
  EXPECT_EQ(packstore->packfiles[0]->open_length, 0xC0000000u);
}

TEST(PackstoreLoad, PendingMarksUnsealAndNeedSync) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pack";
  fs::create_directories(dir);
  write_file(dir / "1", std::string(10, 'a'));
  write_file(dir / "2", "b");
  // With a seal threshold of 10, the 10 bytes of packfile 1 would seal it on load. The mark {1,
  // 10} is what keeps it open and asks for a sync.
  auto packstore = new_packstore(tmp.path(), nullptr, 10);
  add_pending_mark(*packstore, {1, 10});
  add_pending_mark(*packstore, {9, 1});  // names no packfile: ignored
  // Ids start at 1, so a mark for packfile 0 must be skipped and not turned into an index below
  // the first element.
  add_pending_mark(*packstore, {0, 1});
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  EXPECT_FALSE(packstore->packfiles[0]->sealed.load());
  EXPECT_TRUE(packstore->packfiles[0]->needs_sync.load());
  EXPECT_FALSE(packstore->packfiles[1]->needs_sync.load());
  EXPECT_TRUE(packstore->pending_marks.empty());
}

TEST(PackstoreLoad, LoadedSizeFeedsTheMaintenanceTrigger) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "1", std::string(100, 'a'));
  auto state = std::make_shared<storage::MaintenanceState>();
  state->compaction.threshold = 50;
  // Static, so that the lambda can count without capturing. It outlives one run of the test, hence
  // the reset to 0 below.
  static std::atomic<int> runs{0};
  runs = 0;
  state->start_run = [](std::shared_ptr<storage::MaintenanceState>, bool size_triggered) {
    if (size_triggered) ++runs;
  };
  auto packstore = new_packstore(tmp.path(), state);
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  // The 100 bytes found on disk count as pending just as appended ones would, and being over the
  // threshold of 50 they start one size-triggered run.
  EXPECT_EQ(state->compaction.pending_bytes.load(), 100u);
  EXPECT_EQ(runs.load(), 1);
}

// The message reaches the application as text: a folder name that is not
// UTF-8 shows with replacement characters.
TEST(PackstoreLoad, AFailureNamesTheFolderAsText) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store-\xff";
  fs::create_directory(root);
  write_file(root / "pack", "a file where the folder should be");
  auto loaded = run_await(load_packstore(new_packstore(root)));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().display(),
              HasSubstr("Failed to read packstore directory " + tmp.path().string() + "/store-\xEF\xBF\xBD/pack: "));
}

// The same packstore object can be loaded again once the obstacle is gone. With no folder left at
// all, that load still ends with one packfile.
TEST(PackstoreLoad, FailureLeavesThePackstoreUnloaded) {
  TempDir tmp;
  write_file(tmp.path() / "pack", "a file where the folder should be");
  auto packstore = new_packstore(tmp.path());
  auto loaded = run_await(load_packstore(packstore));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().display(), HasSubstr("Failed to read packstore directory"));
  EXPECT_TRUE(packstore->packfiles.empty());

  fs::remove(tmp.path() / "pack");
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  EXPECT_EQ(packstore->packfiles.size(), 1u);
}

TEST(PackstoreLoad, ResetMakesTheNextUseReadTheFolderAgain) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  // These writes bypass the packstore, whose list still describes the folder as it was first
  // loaded.
  write_file(tmp.path() / "pack" / "1", "grown by another process");
  write_file(tmp.path() / "pack" / "2", "x");
  add_pending_mark(*packstore, {1, 3});
  ASSERT_TRUE(run_await(reset_packstore(packstore)));
  EXPECT_TRUE(packstore->packfiles.empty());
  EXPECT_TRUE(packstore->pending_marks.empty());
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  // The lengths are those of the new contents, 24 and 1 bytes, which shows that nothing from
  // before the reset was reused.
  EXPECT_EQ(packfile_open_lengths(packstore->packfiles), (std::vector<std::uint32_t>{24, 1}));
}

// Without a folder the packfile has no file behind it, yet the id numbering and the writable list
// are the same as on disk.
TEST(PackstoreLoad, InMemoryPackstoreStartsWithOneEmptyPackfile) {
  auto packstore = new_packstore(std::nullopt);
  EXPECT_FALSE(packstore->dir);
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  ASSERT_EQ(packstore->packfiles.size(), 1u);
  EXPECT_FALSE(packstore->packfiles[0]->file);
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace vossel::pack::test
