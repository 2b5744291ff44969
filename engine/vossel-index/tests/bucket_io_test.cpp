/*
 * Checks how one bucket file is loaded and written, with a fake packfile layer whose reported
 * lengths each test sets by hand. Loading is tested on raw bytes placed in a temporary store:
 * absent, damaged, newer and crash-damaged data each end differently. Writing goes the other way,
 * from entries put into a group's slot to a file whose size and bytes are then compared. Slots are
 * reached through two coroutines that hold the slot's lock for the whole load or write.
 */
#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "vossel/index/bucket_io.hpp"

namespace vossel::index {
namespace {

using testing::run_await;
using namespace test;

struct Fixture {
  testing::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path store = tmp.path() / "immutable";
  // Groups are given this same object, so a test can change the reported packfiles after the group
  // is built.
  std::shared_ptr<FakePackfiles> packs = std::make_shared<FakePackfiles>();

  std::unique_ptr<Group> group(std::uint8_t number, GroupLevel level = {}) {
    GroupSettings s;
    s.number = number;
    s.store_directory = store;
    return std::make_unique<Group>(s, level, packs);
  }
};

// Takes the exclusive lock because loading fills the slot. `hold` lives until the awaited load has
// finished.
asio::awaitable<std::expected<void, StoreError>> load_into(Group& g, std::uint32_t b) {
  BucketSlot& slot = g.slot(b);
  auto hold = co_await slot.lock.lock();
  co_return co_await ensure_bucket_loaded(g, b, slot);
}

// Holds the shared lock during the write, so other readers may use the bucket but nothing can
// change it. `cause` is the mark that a failed write puts back on the bucket.
asio::awaitable<std::expected<void, StoreError>> write_slot(Group& g, std::uint32_t b, fs::path path, bool in_place,
                                                            Mark cause) {
  BucketSlot& slot = g.slot(b);
  auto hold = co_await slot.lock.lock_shared();
  co_return co_await write_bucket(g, b, slot.bucket, path, true, in_place, cause);
}

TEST(LoadBucket, MissingFileIsAnEmptyBucket) {
  Fixture f;
  // Nothing has created the store folder, so a missing parent directory counts as an empty bucket
  // too.
  auto loaded = run_await(load_bucket(f.store, 0x20, 0, {}));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->table.items.length(), 0u);
}

TEST(LoadBucket, DamagedFileIsSetAsideAndLogged) {
  Fixture f;
  LogCapture logs;
  // Two entries are encoded, and byte 8 belongs to the count, so the changed header claims five
  // entries over the data of two.
  auto bytes = bucket_bytes(5, 0, 0, {make_entry(0x20, 1, 1), make_entry(0x20, 2, 2)});
  bytes[8] = 5;  // count does not match the size
  const auto path = bucket_path(f.store, 0x20, 0);
  write_bytes(path, bytes);
  auto loaded = run_await(load_bucket(f.store, 0x20, 0, {}));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->table.items.length(), 0u);
  EXPECT_FALSE(fs::exists(path));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(path.parent_path())) aside.push_back(e.path());
  // A single file in the folder means the damaged one was renamed, not copied, and no fresh empty
  // file took its place.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("index_00.corrupt-"));
  EXPECT_EQ(read_bytes(aside[0]), bytes);  // kept whole for recovery by hand
  EXPECT_TRUE(logs.contains(base::kLogError, "Resetting corrupt immutable bucket " + path.string() +
                                                        " after deserialize failure: bad index file, unexpected count 5"));
}

TEST(LoadBucket, NewerFormatIsRefusedAndLeftAlone) {
  Fixture f;
  // Well formed, but with version 6. Unlike damage, this must be an error and not an empty bucket,
  // or a later write could replace entries that a newer client can still read.
  const auto bytes = bucket_bytes(6, 0, 0, {make_entry(0x20, 1, 1)});
  const auto path = bucket_path(f.store, 0x20, 0);
  write_bytes(path, bytes);
  auto loaded = run_await(load_bucket(f.store, 0x20, 0, {}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(newest_context(loaded.error()), "Failed to deserialize storage bucket");
  EXPECT_EQ(error_chain_text(loaded.error()),
            "Failed to deserialize storage bucket: Incompatible store version 6 encountered, please update your "
            "client to the latest version");
  EXPECT_EQ(read_bytes(path), bytes);
}

TEST(LoadBucket, RepairAfterACrashMarksTheBucketDirty) {
  Fixture f;
  LogCapture logs;
  auto g = f.group(0x20, GroupLevel{GroupLevel::Kind::Marker, 1});
  std::vector<storage::ImmutableStoreEntry> entries;
  // The four payloads lie in packfile 1 at 0-100, 100-200, 200-300 and 300-400. With the packfile
  // opened at 250 bytes, the first two fit and the last two reach past its end, so their pack_file
  // becomes 0 while the entries themselves stay.
  for (std::uint32_t i = 0; i < 4; ++i) entries.push_back(make_entry(0x20, static_cast<std::uint8_t>(i), i, 1, i * 100, 100));
  write_bytes(bucket_path(f.store, 0x20, 0), bucket_bytes(5, kPackSectionBit | 1u << 24 | 1, 400, entries));
  f.packs->opened = {{1, 250, false}};
  ASSERT_TRUE(run_await(load_into(*g, 0)).has_value());
  EXPECT_EQ(g->dirty[0].load(), 1);
  const auto got = entries_of(g->slot(0).bucket);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].data.pack_file, 1u);
  EXPECT_EQ(got[2].data.pack_file, 0u);
  EXPECT_EQ(got[3].data.pack_file, 0u);
  EXPECT_TRUE(logs.contains(base::kLogError, "Cleared 2 payload locations past the end of their packfile in group 32 bucket 0"));

  // Intact packfiles: nothing changes, nothing is marked.
  auto h = f.group(0x20, GroupLevel{GroupLevel::Kind::Marker, 1});
  // The last payload ends at 300 + 100 = 400, exactly the packfile's length, which still counts as
  // inside.
  f.packs->opened = {{1, 400, false}};
  ASSERT_TRUE(run_await(load_into(*h, 0)).has_value());
  EXPECT_EQ(h->dirty[0].load(), 0);
}

TEST(WriteBucket, RoundTripsEntriesAndPackLengths) {
  Fixture f;
  auto g = f.group(0x30, GroupLevel{GroupLevel::Kind::Marker, 1});
  for (std::uint32_t i = 0; i < 70; ++i) run_await(put_entry(*g, make_entry(0x30, static_cast<std::uint8_t>(i * 3), i, 2, i * 10, 10)));
  // The packfile flagged true gets no length record; the other two do.
  f.packs->current = {{1, 5000, true}, {2, 700, false}, {3, 30, false}};
  const auto path = bucket_path(f.store, 0x30, 0);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(run_await(write_slot(*g, 0, path, false, Mark::Dirty)).has_value());
  // A 16-byte header, 100 bytes for each entry with its index value, and two 4-byte length
  // records: 7024 bytes.
  EXPECT_EQ(fs::file_size(path), 16u + 100 * 70 + 8);
  EXPECT_EQ(f.packs->syncs, 0);
  auto decoded = decode_bucket_file(read_bytes(path), "P");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->version, 5u);
  EXPECT_EQ(decoded->records, (std::vector<PackLengthRecord>{{2, 700}, {3, 30}}));
  Bucket back{std::move(decoded->table), true};
  EXPECT_EQ(entries_of(back), entries_of(g->slot(0).bucket));

  // An empty bucket is the header and the trailing records alone.
  const auto empty_path = path.parent_path() / "index_01";
  ASSERT_TRUE(run_await(write_slot(*g, 1, empty_path, false, Mark::Dirty)).has_value());
  const auto empty = read_bytes(empty_path);
  ASSERT_EQ(empty.size(), 16u + 8);
  EXPECT_EQ(empty[8], 0);
}

TEST(WriteBucket, TooManyWritablePackfilesSyncsThemInstead) {
  Fixture f;
  auto g = f.group(0x30, GroupLevel{GroupLevel::Kind::Marker, 1});
  run_await(put_entry(*g, make_entry(0x30, 1, 1)));
  // Fourteen are too many for length records, so the write syncs the packfiles and leaves the
  // records out. The file is then 16 + 100 = 116 bytes, and bytes 4 to 7 read little-endian as
  // 0x80000000, the top bit alone.
  for (std::uint32_t id = 1; id <= 14; ++id) f.packs->current.push_back({id, 100, false});
  const auto path = bucket_path(f.store, 0x30, 0);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(run_await(write_slot(*g, 0, path, true, Mark::Dirty)).has_value());
  EXPECT_EQ(f.packs->syncs, 1);
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 116u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8), (std::vector<std::uint8_t>{0, 0, 0, 0x80}));
}

TEST(WriteBucket, FailedWriteSetsTheCausingMarkAgain) {
  Fixture f;
  auto g = f.group(0x30, GroupLevel{GroupLevel::Kind::Marker, 1});
  run_await(put_entry(*g, make_entry(0x30, 1, 1)));
  // Clears the mark left by put_entry, so the checks below can tell that the failed write set
  // FlushPending and did not touch Dirty.
  g->dirty[0] = 0;
  auto r = run_await(write_slot(*g, 0, f.tmp.path() / "missing" / "index_00", true, Mark::FlushPending));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(g->flush_pending[0].load(), 1);
  EXPECT_EQ(g->dirty[0].load(), 0);
}

}  // namespace
}  // namespace vossel::index
