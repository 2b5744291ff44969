/*
 * Checks how a bucket file becomes a loaded bucket and how a dirty bucket becomes a file again.
 * The load tests place chosen bytes, nothing or a directory at the bucket's path, and then look at
 * the result, the loaded flag and whether the file survived. The write tests set up a group's
 * state by hand, including its dirty flags, and call write_dirty_bucket directly, so no store or
 * lock is involved.
 */
#include "vossel/mutable_store/bucket_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "mutable_test_support.hpp"
#include "vossel/index/index_error.hpp"

namespace vossel::mutable_store {
namespace {

namespace fs = std::filesystem;
using test::bucket_bytes;
using testing::run_await;

// What a load left behind, copied out because the group that owns the slot is gone when load_file
// returns.
struct Loaded {
  Result result;
  std::uint64_t entries = 0;
  bool loaded = false;
};

// Writes the bytes as bucket 0 of group 00 and loads them through a new group, so no state carries
// over between cases.
Loaded load_file(const testing::TempDir& dir, const std::string& bytes, bool fail_on_corrupt) {
  const fs::path group_dir = dir / "index/00";
  fs::create_directories(group_dir);
  testing::write_file(group_dir / "index_00", bytes);
  MutableGroup group(0, group_dir, 1000);
  auto& slot = group.slot(0);
  Loaded out{run_await(load_mutable_bucket(group, 0, slot, fail_on_corrupt))};
  out.entries = slot.bucket.table.items.length();
  out.loaded = slot.bucket.loaded.load();
  return out;
}

// Runs with fail_on_corrupt set, so damage shows up as an error whose text names the exact reason.
TEST(BucketFilesTest, LoadsOrRejectsFilesByLengthVersionAndIndex) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::uint64_t entries;
    const char* message;  // part of the error text when !ok
  };
  // The expected count follows from the file's length, at 16 header bytes plus 84 per entry. A
  // one-entry file has 100 bytes, so a header count of 2 is refused with "expecting 1". With three
  // entries and 50 extra bytes, (318 - 16) / 84 still gives 3. A file too short for a single entry
  // loads as empty even with version 99 and count 7 in its header.
  const std::vector<Case> cases = {
      {"empty header", bucket_bytes(3, 0, {}, 0), true, 0, ""},
      {"short file any header", bucket_bytes(99, 7, {}, 0) + std::string(50, 'x'), true, 0, ""},
      {"one entry", bucket_bytes(3, 1, {0}, 1), true, 1, ""},
      {"count 2 in a one-entry file", bucket_bytes(3, 2, {0}, 1), false, 0, "invalid count 2 when expecting 1"},
      {"trailing bytes ignored", bucket_bytes(3, 3, {0, 1, 2}, 3) + std::string(50, 'z'), true, 3, ""},
      {"version 0", bucket_bytes(0, 1, {0}, 1), true, 1, ""},
      {"version 2", bucket_bytes(2, 1, {0}, 1), true, 1, ""},
      {"version 65535", bucket_bytes(65535, 1, {0}, 1), true, 1, ""},
      {"version max", bucket_bytes(0xFFFFFFFFu, 1, {0}, 1), true, 1, ""},
      {"version 4", bucket_bytes(4, 1, {0}, 1), false, 0, "Incompatible store version"},
      {"version 65534", bucket_bytes(65534, 1, {0}, 1), false, 0, "Incompatible store version"},
      {"shorter than a header", std::string(10, '\0'), false, 0, "file size 10 smaller than header size 16"},
      {"position past count", bucket_bytes(3, 2, {0, 7}, 2), false, 0, "names item 7"},
      {"position twice", bucket_bytes(3, 2, {1, 1}, 2), false, 0, "repeats item 1"},
      {"index out of key order", bucket_bytes(3, 2, {1, 0}, 2), false, 0, "out of key order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto got = load_file(dir, c.bytes, true);
    ASSERT_EQ(got.result.has_value(), c.ok) << (got.result ? "" : index::error_chain_text(got.result.error()));
    if (c.ok) {
      EXPECT_TRUE(got.loaded);
      EXPECT_EQ(got.entries, c.entries);
    } else {
      EXPECT_FALSE(got.loaded);
      EXPECT_NE(index::error_chain_text(got.result.error()).find(c.message), std::string::npos)
          << index::error_chain_text(got.result.error());
      EXPECT_TRUE(fs::exists(dir / "index/00/index_00"));  // reported, not removed
    }
  }
}

// Without fail_on_corrupt a damaged file is deleted and the load succeeds with an empty bucket. An
// incompatible version is not treated as damage: the load still fails and the file stays, so its
// entries are not thrown away.
TEST(BucketFilesTest, CorruptFileIsResetWhenNotFailingAndIncompatibleStays) {
  test::LogCapture logs;
  testing::TempDir dir;
  auto got = load_file(dir, bucket_bytes(3, 2, {0, 5}, 2), false);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_TRUE(got.loaded);
  EXPECT_EQ(got.entries, 0u);
  EXPECT_FALSE(fs::exists(dir / "index/00/index_00"));
  EXPECT_TRUE(logs.contains("Resetting corrupt mutable bucket"));

  testing::TempDir dir2;
  auto newer = load_file(dir2, bucket_bytes(4, 1, {0}, 1), false);
  ASSERT_FALSE(newer.result.has_value());
  EXPECT_EQ(index::newest_context(newer.result.error()), "Failed to deserialize storage bucket");
  EXPECT_TRUE(fs::exists(dir2 / "index/00/index_00"));
}

// Neither the file nor its folder exists here. Even with fail_on_corrupt set this is no error,
// since a bucket that was never written has no file.
TEST(BucketFilesTest, MissingFileIsAnEmptyLoadedBucket) {
  testing::TempDir dir;
  MutableGroup group(0, dir / "index/00", 1000);
  auto& slot = group.slot(0);
  ASSERT_TRUE(run_await(load_mutable_bucket(group, 0, slot, true)).has_value());
  EXPECT_TRUE(slot.bucket.loaded.load());
  EXPECT_EQ(slot.bucket.table.items.length(), 0u);
}

// A read error must not pass for a missing or corrupt file: the bucket stays unloaded, and the
// error carries the opening context although it is the read that fails.
TEST(BucketFilesTest, UnreadableFileFailsAsAnOpeningFailure) {
  testing::TempDir dir;
  const fs::path group_dir = dir / "index/00";
  fs::create_directories(group_dir / "index_00");  // opens, but its first read fails
  MutableGroup group(0, group_dir, 1000);
  auto& slot = group.slot(0);
  auto got = run_await(load_mutable_bucket(group, 0, slot, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(index::newest_context(got.error()), "opening mutable store bucket file")
      << index::error_chain_text(got.error());
  EXPECT_FALSE(slot.bucket.loaded.load());
}

TEST(BucketFilesTest, WriteThenLoadRoundTripsLargeBucketPastTheFirstRead) {
  testing::TempDir dir;
  const fs::path group_dir = dir / "index/12";
  fs::create_directories(group_dir);
  MutableGroup group(0x12, group_dir, 100000);
  auto& slot = group.slot(0);
  // The table is filled by hand instead of by a load, so the flag has to be set by hand too.
  slot.bucket.loaded = true;
  // 4000 entries (> 3,120) make the loader continue after its first read.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    // The largest number is 3999 * 7919 = 31,668,081, which fits in 32 bits, so no two entries get
    // the same number.
    const Key32 k = test::key_of(0x12, 0, i * 7919u);
    // The search result is used at once and made anew for each key, because every put changes the
    // table that it refers to.
    auto s = base::search_mutable_bucket(slot.bucket.table, k, test::partition_of(1));
    base::put_mutable_bucket(slot.bucket.table, s, test::partition_of(1), k, test::value_of(i + 1));
  }
  // Marks the bucket as changed, and the write must bring the flag back to 0. The file then has 16
  // + 84 * 4000 = 336,016 bytes, and no temporary file may remain.
  group.dirty[0] = 1;
  ASSERT_TRUE(run_await(write_dirty_bucket(group, 0, false, false)).has_value());
  EXPECT_EQ(group.dirty[0].load(), 0);
  EXPECT_FALSE(fs::exists(group_dir / "index_00.tmp"));
  EXPECT_EQ(fs::file_size(group_dir / "index_00"), 16u + 84u * 4000u);

  MutableGroup again(0x12, group_dir, 100000);
  auto& fresh = again.slot(0);
  ASSERT_TRUE(run_await(load_mutable_bucket(again, 0, fresh, true)).has_value());
  // Comparing the serialised forms covers the whole table at once, not just the number of entries.
  EXPECT_EQ(base::serialise_mutable_bucket(fresh.bucket.table), base::serialise_mutable_bucket(slot.bucket.table));
}

// A marker of 32 beside a bucket count of 64 makes has_unsettled_fan_out true, since the marker is
// neither 0 nor equal to the count. The refused write must leave the dirty flag set, or the change
// would no longer be known to need writing.
TEST(BucketFilesTest, SingleBucketWriteRefusedWhileFanOutIsUnsettled) {
  testing::TempDir dir;
  MutableGroup group(0, dir / "index/00", 1000);
  group.level_marker = 32;
  group.bucket_count = 64;
  group.dirty[3] = 1;
  auto r = run_await(write_dirty_bucket(group, 3, false, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(index::error_chain_text(r.error()), "Bucket left dirty for the uncommitted fan-out of its group");
  EXPECT_EQ(group.dirty[3].load(), 1);
}

// Byte one is 0xC7, or 11000111 in binary. With 32 buckets the top five bits, 11000, give 24; with
// 256 all eight bits give 199; with one bucket no bits are used. Group and bucket appear in the
// path as two hex digits each.
TEST(BucketFilesTest, KeysMapToBucketsByTheTopBitsOfByteOne) {
  const Key32 k = test::key_of(0x12, 0xC7);
  EXPECT_EQ(bucket_index_for_key(k, 1), 0u);
  EXPECT_EQ(bucket_index_for_key(k, 32), 24u);
  EXPECT_EQ(bucket_index_for_key(k, 256), 199u);
  EXPECT_EQ(mutable_bucket_path("/m", 0x12, 0xab), fs::path("/m/index/12/index_ab"));
}

}  // namespace
}  // namespace vossel::mutable_store
