/*
 * Checks how a group's buckets and its level, the number of buckets, reach disk together. Most
 * tests put entries into an in-memory group, commit or flush it, then read the folder again and
 * compare what a later open would see. A fault hook stops a commit before a chosen step, and
 * folders, files or links at the wrong path make single writes fail. Marks say which buckets are
 * still due, and a fan-out is uncommitted while bucket_count has grown past the level on disk. The
 * last test holds a bucket's read lock to show that file writes wait for it.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "index_test_support.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/index/level_files.hpp"

namespace vossel::index {
namespace {

using testing::run_await;
using namespace test;

constexpr std::uint8_t kCommitGroup = 0x42;

struct GroupCommitFixture {
  testing::TempDir tmp;
  fs::path store = tmp.path() / "immutable";
  fs::path dir = group_directory(store, kCommitGroup);
  std::shared_ptr<FakePackfiles> packs = std::make_shared<FakePackfiles>();

  // Each call builds a new in-memory group over the same folder and the same fake packfiles. The
  // level comes from the caller and is not looked up on disk here, so a test can make the two
  // agree or differ.
  std::unique_ptr<Group> group(GroupLevel level, std::uint32_t version = 5) {
    GroupSettings s;
    s.number = kCommitGroup;
    s.store_directory = store;
    s.store_version = version;
    return std::make_unique<Group>(s, level, packs);
  }

  // The group as the next open of the store sees it: level files rolled
  // forward, every bucket loaded. Fails the test when an entry sits in the
  // wrong bucket for the level.
  struct Reopened {
    std::unique_ptr<Group> group;
    std::set<std::uint32_t> serials;
  };
  // Opening the level can change the folder, since it finishes a pending level change, so
  // leftovers must be inspected before this call. The loop reads the bucket files directly and
  // does not fill the slots of the returned group. Failures use EXPECT because ASSERT needs a
  // function that returns void.
  Reopened reopen() {
    auto level = run_await(open_group_level(dir));
    EXPECT_TRUE(level.has_value());
    Reopened out{group(level.value_or(GroupLevel{})), {}};
    const auto n = out.group->bucket_count.load();
    for (std::uint32_t b = 0; b < n; ++b) {
      auto loaded = run_await(load_bucket(store, kCommitGroup, b, {}));
      EXPECT_TRUE(loaded.has_value());
      Bucket bucket{std::move(loaded->table), true};
      for (const auto& e : entries_of(bucket)) {
        EXPECT_EQ(bucket_of(e.address.hash, n), b);
        // The serial given to make_entry sits in hash bytes 2 to 5, lowest byte first. Serial 1001
        // is 0x3E9, so the bytes 0xE9 and 0x03 give 0xE9 + 0x300 = 1001 again.
        std::uint32_t serial = 0;
        for (int i = 0; i < 4; ++i) serial |= static_cast<std::uint32_t>(e.address.hash[2 + i]) << (8 * i);
        out.serials.insert(serial);
      }
    }
    return out;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // A group that has written nothing may have no folder; that gives an empty list where the
    // iterator would throw.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// 37 is odd, so 256 consecutive serials give 256 different bytes and the entries spread over the
// buckets; serial 7 gives 259 - 256 = 3. The entry depends on the serial alone, so a test can
// rebuild one it put earlier.
storage::ImmutableStoreEntry spread_entry(std::uint32_t serial) {
  return make_entry(kCommitGroup, static_cast<std::uint8_t>(serial * 37), serial);
}

// Half-open like range() below, so the same two numbers describe what was put and what is expected
// back.
void put_range(Group& g, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) run_await(put_entry(g, spread_entry(i)));
}

std::set<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::set<std::uint32_t> out;
  for (std::uint32_t i = from; i < to; ++i) out.insert(i);
  return out;
}

TEST(CommitGroup, FansOutPastTheThresholdAndKeepsEveryEntry) {
  GroupCommitFixture f;
  auto g = f.group(GroupLevel{});
  ASSERT_EQ(g->bucket_count.load(), 1u);
  // 1001 entries are enough to go from 1 bucket to 32, while 500 entries, as used in a test below,
  // still commit as a single bucket.
  put_range(*g, 0, 1001);
  auto r = run_await(commit_group(*g, true, false));
  ASSERT_TRUE(r.has_value()) << error_chain_text(r.error());
  EXPECT_EQ(g->bucket_count.load(), 32u);
  EXPECT_EQ(g->committed_bucket_count.load(), 32u);
  EXPECT_EQ(g->pending_bucket_count.load(), 0u);
  EXPECT_GE(f.packs->syncs, 1);
  const auto names = f.files();
  EXPECT_EQ(names.size(), 33u);  // 32 bucket files and "level"
  // No trace of the switch may stay: neither ".new" bucket files, nor ".tmp" files, nor the
  // pending level.
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) {
    return n.ends_with(".new") || n.ends_with(".tmp") || n == "level.pending";
  }));
  auto back = f.reopen();
  EXPECT_EQ(back.group->bucket_count.load(), 32u);
  EXPECT_EQ(back.serials, range(0, 1001));
}

TEST(CommitGroup, WritesOnlyWhatIsNeeded) {
  // Unmarked group whose level is on disk: nothing at all.
  {
    GroupCommitFixture f;
    fs::create_directories(f.dir);
    // The marker on disk and the level given to the group agree, so the commit has nothing to do.
    ASSERT_TRUE(run_await(write_level_marker(f.dir, 1)).has_value());
    auto g = f.group(GroupLevel{GroupLevel::Kind::Marker, 1});
    ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
    EXPECT_EQ(f.files(), (std::vector<std::string>{"level"}));
  }
  // A new format-5 group with no marked bucket: only its level.
  {
    GroupCommitFixture f;
    // This group knows of no level on disk, so the commit has to write one even though no bucket
    // is due.
    auto g = f.group(GroupLevel{});
    ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
    EXPECT_EQ(f.files(), (std::vector<std::string>{"level"}));
    EXPECT_EQ(run_await(read_level_header(f.dir / "level")).value(), 1u);
    EXPECT_EQ(g->committed_bucket_count.load(), 1u);
  }
  // A format-4 group: marked buckets in place, never a level file.
  {
    GroupCommitFixture f;
    // Format 4 starts at 256 buckets even with an empty level. With that many, the byte given to
    // make_entry is the bucket number, hence index_05 and index_f0, and the first byte of each
    // file is the version.
    auto g = f.group(GroupLevel{}, 4);
    ASSERT_EQ(g->bucket_count.load(), 256u);
    fs::create_directories(f.dir);
    run_await(put_entry(*g, make_entry(kCommitGroup, 0x05, 1)));
    run_await(put_entry(*g, make_entry(kCommitGroup, 0xf0, 2)));
    ASSERT_TRUE(run_await(commit_group(*g, false, true)).has_value());
    EXPECT_EQ(f.files(), (std::vector<std::string>{"index_05", "index_f0"}));
    EXPECT_EQ(read_bytes(f.dir / "index_05")[0], 4);
  }
}

// Stopping a level-changing commit before each step stands in for a crash
// there; the next open must see either the old level with its entries or the
// new one with all of them, never a mix.
TEST(CommitGroup, InterruptedFanOutIsRolledForwardOrLeftOld) {
  const CommitStep steps[] = {CommitStep::WriteNewFiles, CommitStep::WritePending, CommitStep::RenameNewFiles,
                              CommitStep::RenameOne,     CommitStep::WriteLevel,   CommitStep::DeletePending};
  for (const auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    GroupCommitFixture f;
    auto g = f.group(GroupLevel{});
    // The first commit puts 500 entries on disk in one bucket. The next 600 take the group past
    // the threshold, so the second commit has a level to change.
    put_range(*g, 0, 500);
    ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
    put_range(*g, 500, 1100);
    int renames = 0;
    g->fault_hook = [&](CommitStep at) {
      // RenameOne comes up again for further files, so it is counted: stopping at the fifth leaves
      // four renames done, a half-finished switch that reopen must complete.
      if (at == CommitStep::RenameOne) return step == CommitStep::RenameOne && ++renames == 5;
      return at == step;
    };
    ASSERT_FALSE(run_await(commit_group(*g, false, false)).has_value());

    // The pending level file decides the outcome. Stopped before it is written, the disk still
    // holds one bucket with 500 entries; once it exists, the next open finishes the switch to 32
    // buckets with 1100.
    const bool decided = step != CommitStep::WriteNewFiles && step != CommitStep::WritePending;
    auto back = f.reopen();
    EXPECT_FALSE(fs::exists(f.dir / "level.pending"));
    EXPECT_EQ(back.group->bucket_count.load(), decided ? 32u : 1u);
    EXPECT_EQ(back.serials, decided ? range(0, 1100) : range(0, 500));
    if (decided) continue;

    // The old level is in force; the next commit of the reopened group
    // writes the new level and clears the leftovers.
    put_range(*back.group, 500, 1100);
    ASSERT_TRUE(run_await(commit_group(*back.group, false, false)).has_value());
    const auto names = f.files();
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".new"); }));
    EXPECT_EQ(f.reopen().serials, range(0, 1100));
  }
}

// A group with nothing on disk gets its level before any bucket file, and no
// switch: stopped between the two, the next open sees the level with no
// entries, and the next commit writes them all.
TEST(CommitGroup, FirstLevelIsWrittenBeforeItsBucketsWithoutASwitch) {
  GroupCommitFixture f;
  auto g = f.group(GroupLevel{});
  put_range(*g, 0, 1001);
  // Records each step at which the hook is asked. A single FirstBuckets shows that none of the
  // steps of a level switch was reached.
  std::vector<CommitStep> met;
  g->fault_hook = [&](CommitStep at) {
    met.push_back(at);
    return at == CommitStep::FirstBuckets;
  };
  ASSERT_FALSE(run_await(commit_group(*g, false, false)).has_value());
  EXPECT_EQ(met, std::vector<CommitStep>{CommitStep::FirstBuckets});
  EXPECT_EQ(f.files(), (std::vector<std::string>{"level"}));
  // The marker promises 32 buckets, yet no bucket file exists; absent files load as empty, so this
  // state is readable.
  auto back = f.reopen();
  EXPECT_EQ(back.group->bucket_count.load(), 32u);
  EXPECT_TRUE(back.serials.empty());

  g->fault_hook = nullptr;
  // The stopped commit left the buckets due in memory, so the same group can write them now
  // without putting any entry again.
  ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
  EXPECT_EQ(f.files().size(), 33u);  // 32 bucket files and "level"
  EXPECT_EQ(f.reopen().serials, range(0, 1001));
}

// A group's first level fails with the texts of the level-changing commit
// it stands in for.
TEST(CommitGroup, FirstLevelMarkerFailureNamesAnEmptyGroup) {
  struct Case {
    bool marked;
    const char* context;
  };
  const Case cases[] = {
      {false, "Failed to write level marker for empty group"},
      {true, "Failed to write level marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    GroupCommitFixture f;
    auto g = f.group(GroupLevel{});
    if (c.marked) run_await(put_entry(*g, make_entry(kCommitGroup, 0x80, 1)));
    fs::create_directories(f.dir / "level.tmp");  // "level" cannot be written through it
    auto r = run_await(commit_group(*g, false, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(newest_context(r.error()), c.context);
    // A failed commit must leave the state as it was: no level counted as committed and the marks
    // unchanged, so that a retry does the same work.
    EXPECT_EQ(g->committed_bucket_count.load(), 0u);
    EXPECT_EQ(g->is_marked(0), c.marked);
  }
}

// A folder that cannot be made is named as such, not as a failed level write.
TEST(CommitGroup, GroupFolderThatCannotBeMadeFailsWithItsOwnText) {
  struct Case {
    bool marked;
    bool sync;
  };
  // With and without a marked bucket, and with the packfile sync: on each of these ways through
  // the commit the folder error must be the one reported.
  const Case cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.marked) + std::to_string(c.sync));
    GroupCommitFixture f;
    auto g = f.group(GroupLevel{});
    if (c.marked) run_await(put_entry(*g, make_entry(kCommitGroup, 0x80, 1)));
    // The parent must exist to hold the link. The link's target does not, so the group folder
    // looks absent and still cannot be created.
    fs::create_directories(f.dir.parent_path());
    fs::create_symlink(f.tmp.path() / "gone", f.dir);  // nothing to read, no folder to make
    auto r = run_await(commit_group(*g, c.sync, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(newest_context(r.error()), "Failed to create group directory for fan-out commit");
    EXPECT_EQ(g->committed_bucket_count.load(), 0u);
    EXPECT_EQ(g->is_marked(0), c.marked);
  }
}

TEST(CommitGroup, FailedCommitInTheSameProcessIsFinishedByTheNextOne) {
  GroupCommitFixture f;
  auto g = f.group(GroupLevel{});
  put_range(*g, 0, 100);
  ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
  put_range(*g, 100, 1100);
  // Stopped here, the ".new" files are written but no pending level refers to them, while the
  // group in memory already has its larger bucket count. The next commit has to finish from that
  // state.
  g->fault_hook = [](CommitStep at) { return at == CommitStep::WritePending; };
  ASSERT_FALSE(run_await(commit_group(*g, false, false)).has_value());
  EXPECT_TRUE(g->has_uncommitted_fan_out());
  g->fault_hook = nullptr;
  ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
  EXPECT_EQ(f.reopen().serials, range(0, 1100));
}

// flush_bucket runs with the slot's lock already held by its caller; `hold` keeps it until the
// awaited flush has its result.
asio::awaitable<std::expected<void, StoreError>> flush_locked(Group& g, std::uint32_t b) {
  BucketSlot& slot = g.slot(b);
  auto hold = co_await slot.lock.lock_shared();
  co_return co_await flush_bucket(g, b, false, false);
}

TEST(FlushBucket, WritesOnlyMarkedBucketsOfACommittedLevel) {
  GroupCommitFixture f;
  fs::create_directories(f.dir);
  // The group is told that 32 buckets are committed although the folder is empty, so what gets
  // written depends on marks and counts alone.
  auto g = f.group(GroupLevel{GroupLevel::Kind::Marker, 32});
  run_await(put_entry(*g, make_entry(kCommitGroup, 0x00, 1)));
  g->dirty[0] = 0;
  ASSERT_TRUE(run_await(flush_locked(*g, 0)).has_value());
  EXPECT_FALSE(fs::exists(f.dir / "index_00"));  // neither mark: nothing written

  g->set_mark(0, Mark::FlushPending);
  // A bucket laid out for 64 buckets would not match the 32 that a reader of the folder goes by.
  // The flush must therefore refuse and leave the mark standing for a later write.
  g->bucket_count = 64;  // an uncommitted fan-out
  auto r = run_await(flush_locked(*g, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_chain_text(r.error()), "Bucket left dirty for the uncommitted fan-out of its group");
  EXPECT_EQ(g->flush_pending[0].load(), 1);
  EXPECT_FALSE(fs::exists(f.dir / "index_00"));

  g->bucket_count = 32;
  ASSERT_TRUE(run_await(flush_locked(*g, 0)).has_value());
  EXPECT_TRUE(fs::exists(f.dir / "index_00"));
  EXPECT_EQ(g->flush_pending[0].load(), 0);
}

TEST(FlushBucketTask, FirstFlushWritesTheLevelBeforeTheBucket) {
  GroupCommitFixture f;
  auto g = f.group(GroupLevel{});
  run_await(put_entry(*g, make_entry(kCommitGroup, 0x80, 1)));
  // The level has to come first: a stop between the two writes would otherwise leave a bucket file
  // without the level it was laid out for.
  ASSERT_TRUE(run_await(flush_bucket_task(*g, 0, true)).has_value());
  EXPECT_EQ(f.files(), (std::vector<std::string>{"index_00", "level"}));
  EXPECT_EQ(run_await(read_level_header(f.dir / "level")).value(), 1u);
  EXPECT_EQ(f.reopen().serials, range(1, 2));

  // A group of 256 buckets without a marker gets none.
  GroupCommitFixture h;
  fs::create_directories(h.dir);
  auto g256 = h.group(GroupLevel{GroupLevel::Kind::BucketFilesWithoutMarker, 0});
  run_await(put_entry(*g256, make_entry(kCommitGroup, 0x80, 1)));
  ASSERT_TRUE(run_await(flush_bucket_task(*g256, 0x80, true)).has_value());
  EXPECT_EQ(h.files(), (std::vector<std::string>{"index_80"}));
}

TEST(FlushBucketTask, FailedLevelMarkerIsLoggedAndTheBucketStaysMarked) {
  GroupCommitFixture f;
  LogCapture logs;
  auto g = f.group(GroupLevel{});
  run_await(put_entry(*g, make_entry(kCommitGroup, 0x80, 1)));
  write_bytes(f.dir, {1});  // a file where the group folder belongs
  // The task returns success here. The failure goes to the log, and the mark that stays on the
  // bucket keeps the write due. Group 66 in the message is 0x42.
  ASSERT_TRUE(run_await(flush_bucket_task(*g, 0, false)).has_value());
  EXPECT_EQ(g->dirty[0].load(), 1);
  EXPECT_EQ(g->committed_bucket_count.load(), 0u);
  EXPECT_TRUE(logs.contains(base::kLogError, "Failed to write level marker for group 66: "));
}

// Replaces the entry's data with a bare obliterated flag, under the exclusive lock because the
// bucket changes. The entry must already be in the loaded bucket. Nothing here marks the bucket,
// so getting the tombstone to disk is left to persist_obliteration.
asio::awaitable<bool> obliterate_in_memory(Group& g, const storage::ImmutableStoreEntry& e) {
  const std::uint32_t b = bucket_of(e.address.hash, g.bucket_count.load());
  BucketSlot& slot = g.slot(b);
  auto hold = co_await slot.lock.lock();
  auto found = find_in_bucket(slot.bucket, e.address, e.partition, storage::MatchLevel::MatchFull);
  EXPECT_EQ(found.level, storage::MatchLevel::MatchFull);
  storage::ImmutableData tomb;
  tomb.flags = storage::kFlagObliterated;
  set_entry_data(slot.bucket, found.position, tomb);
  co_return true;
}

// Finds the entry through the level and bucket files alone, so a change that is still only in
// memory does not show. A folder without a level marker is read as 256 buckets. The lookup needs
// the partition as well as the address for a full match.
storage::ImmutableData data_on_disk(GroupCommitFixture& f, const storage::ImmutableStoreEntry& e) {
  auto level = run_await(open_group_level(f.dir)).value();
  const auto n = level.kind == GroupLevel::Kind::Marker ? level.bucket_count : 256;
  auto loaded = run_await(load_bucket(f.store, kCommitGroup, bucket_of(e.address.hash, n), {}));
  Bucket bucket{std::move(loaded->table), true};
  auto found = find_in_bucket(bucket, e.address, e.partition, storage::MatchLevel::MatchFull);
  EXPECT_EQ(found.level, storage::MatchLevel::MatchFull);
  return entry_at(bucket, found.position).data;
}

TEST(PersistObliteration, WritesTheTombstoneAtOnce) {
  GroupCommitFixture f;
  auto g = f.group(GroupLevel{});
  put_range(*g, 0, 10);
  ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
  const auto victim = spread_entry(3);
  run_await(obliterate_in_memory(*g, victim));
  ASSERT_TRUE(run_await(persist_obliteration(*g, victim.address)).has_value());
  // The whole value is compared: besides the flag the fields are zero, so nothing refers to the
  // payload any more.
  EXPECT_EQ(data_on_disk(f, victim), (storage::ImmutableData{storage::kFlagObliterated, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g->write_gate.available(), 64u);  // the permit was given back
}

TEST(PersistObliteration, CommitsTheWholeGroupDuringAnUncommittedFanOut) {
  GroupCommitFixture f;
  auto g = f.group(GroupLevel{});
  put_range(*g, 0, 100);
  ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
  put_range(*g, 100, 1100);
  // Stopped before the new files, so the disk holds 100 entries in one bucket while memory holds
  // 1100 in 32.
  g->fault_hook = [](CommitStep at) { return at == CommitStep::WriteNewFiles; };
  ASSERT_FALSE(run_await(commit_group(*g, false, false)).has_value());
  ASSERT_TRUE(g->has_uncommitted_fan_out());
  g->fault_hook = nullptr;

  const auto victim = spread_entry(700);
  run_await(obliterate_in_memory(*g, victim));
  // One bucket of the new layout cannot be written beside the old level, so this call commits the
  // whole group. Entry 700 was not on disk before and arrives there as a tombstone.
  ASSERT_TRUE(run_await(persist_obliteration(*g, victim.address)).has_value());
  EXPECT_FALSE(g->has_uncommitted_fan_out());
  EXPECT_EQ(run_await(read_level_header(f.dir / "level")).value(), 32u);
  EXPECT_EQ(data_on_disk(f, victim).flags, storage::kFlagObliterated);
  EXPECT_EQ(f.reopen().serials, range(0, 1100));
}

// Each failing step names itself, the permit goes back and the obliterated
// bucket stays due for writing.
TEST(PersistObliteration, FailuresNameTheirStepAndKeepTheBucketMarked) {
  // The write that is made to fail: the group's first level, the single bucket file, or the group
  // commit needed during an uncommitted fan-out.
  enum class Block { Level, Bucket, Commit };
  struct Case {
    Block block;
    const char* context;
  };
  const Case cases[] = {
      {Block::Level, "committing the level of the group of an obliterated entry"},
      {Block::Bucket, "writing the bucket of an obliterated entry"},
      {Block::Commit, "committing the group of an obliterated entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    GroupCommitFixture f;
    auto g = f.group(GroupLevel{});
    put_range(*g, 0, 100);
    // The Level case skips this commit, so the group still lacks its first level when the
    // obliteration is persisted.
    if (c.block != Block::Level) {
      ASSERT_TRUE(run_await(commit_group(*g, false, false)).has_value());
    }
    if (c.block == Block::Commit) {
      put_range(*g, 100, 1100);
      // The hook stays set, so the group commit inside persist_obliteration fails at the same
      // step.
      g->fault_hook = [](CommitStep at) { return at == CommitStep::WriteNewFiles; };
      ASSERT_FALSE(run_await(commit_group(*g, false, false)).has_value());
      ASSERT_TRUE(g->has_uncommitted_fan_out());
    }
    const auto victim = spread_entry(7);
    // Computed after any fan-out, since the bucket of a hash changes when the count goes from 1 to
    // 32.
    const std::uint32_t b = bucket_of(victim.address.hash, g->bucket_count.load());
    // A folder under the ".tmp" name blocks the file that would be written there, which makes just
    // that one step fail.
    if (c.block == Block::Level) fs::create_directories(f.dir / "level.tmp");
    if (c.block == Block::Bucket) fs::create_directories(f.dir / (bucket_file_name(b) + ".tmp"));
    run_await(obliterate_in_memory(*g, victim));
    auto r = run_await(persist_obliteration(*g, victim.address));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(newest_context(r.error()), c.context) << error_chain_text(r.error());
    EXPECT_TRUE(g->is_marked(b));
    EXPECT_EQ(g->write_gate.available(), 64u);
  }
}

// A bucket file is written only under the bucket's write lock: while a reader
// holds the read lock, the write waits for it and leaves the file as it was.
TEST(BucketFileWrites, WaitForTheBucketsReaders) {
  struct Case {
    const char* name;
    // Prepares the group; returns the bucket to be written and the write.
    std::function<std::pair<std::uint32_t, std::function<asio::awaitable<std::expected<void, StoreError>>()>>(
        Group&)>
        prepare;
    // Whether the bucket file holds the write.
    std::function<bool(GroupCommitFixture&)> written;
  };
  // Captured by reference in the cases below, so it has to outlive them.
  const auto victim = spread_entry(3);
  const std::vector<Case> cases = {
      {"size-eviction flush",
       [](Group& g) {
         run_await(put_entry(g, make_entry(kCommitGroup, 0x80, 1)));
         return std::make_pair(0u, std::function<asio::awaitable<std::expected<void, StoreError>>()>(
                                       [&g] { return flush_bucket_task(g, 0, true); }));
       },
       [](GroupCommitFixture& f) { return fs::exists(f.dir / "index_00"); }},
      {"obliteration",
       [&victim](Group& g) {
         put_range(g, 0, 10);
         EXPECT_TRUE(run_await(commit_group(g, false, false)).has_value());
         run_await(obliterate_in_memory(g, victim));
         return std::make_pair(bucket_of(victim.address.hash, g.bucket_count.load()),
                               std::function<asio::awaitable<std::expected<void, StoreError>>()>(
                                   [&g, &victim] { return persist_obliteration(g, victim.address); }));
       },
       [&victim](GroupCommitFixture& f) { return data_on_disk(f, victim).flags == storage::kFlagObliterated; }},
      {"group commit in place",
       [](Group& g) {
         put_range(g, 0, 10);
         EXPECT_TRUE(run_await(commit_group(g, false, false)).has_value());
         // Serial 50 lies outside the 0 to 9 already committed, so finding it after a reopen shows
         // that this second write landed.
         run_await(put_entry(g, spread_entry(50)));
         return std::make_pair(0u, std::function<asio::awaitable<std::expected<void, StoreError>>()>(
                                       [&g] { return commit_group(g, false, true); }));
       },
       [](GroupCommitFixture& f) { return f.reopen().serials.contains(50); }},
      {"group commit beside the packfile sync",
       [](Group& g) {
         put_range(g, 0, 10);
         EXPECT_TRUE(run_await(commit_group(g, false, false)).has_value());
         run_await(put_entry(g, spread_entry(50)));
         return std::make_pair(0u, std::function<asio::awaitable<std::expected<void, StoreError>>()>(
                                       [&g] { return commit_group(g, true, false); }));
       },
       [](GroupCommitFixture& f) { return f.reopen().serials.contains(50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupCommitFixture f;
    auto g = f.group(GroupLevel{});
    // Must run before the read lock is taken, because the prepare functions put entries or commit
    // and could wait on that lock themselves. The write comes back as a function, so its coroutine
    // is not created until it is called below.
    auto [b, write] = c.prepare(*g);
    auto reader = g->slot(b).lock.try_lock_shared();
    ASSERT_TRUE(reader.has_value());

    asio::io_context ctx;
    // Without outstanding work run_one_for could return 0 at once when no handler is ready, and
    // the ASSERT_NE checks would fail.
    auto work = asio::make_work_guard(ctx);
    bool done = false;
    bool ok = false;
    // The completion handler runs inside run_one_for on this thread, so plain bools are enough. An
    // exception counts as a failed write.
    asio::co_spawn(ctx, write(), [&](std::exception_ptr e, std::expected<void, StoreError> r) {
      done = true;
      ok = !e && r.has_value();
    });
    // Runs until the write finishes or queues for the write lock (a queued
    // writer turns new readers away).
    const auto writer_queued = [&] { return !g->slot(b).lock.try_lock_shared().has_value(); };
    while (!done && !writer_queued()) ASSERT_NE(ctx.run_one_for(std::chrono::seconds(60)), 0u);
    // The loop above ended because a new read lock was refused, not because the write finished.
    // The file check reads the disk alone and so does not touch the held lock.
    EXPECT_FALSE(done);
    EXPECT_FALSE(c.written(f));

    // Lets the queued writer in. With the lock still held, the loop below would wait until the
    // 60-second limit failed the test.
    reader.reset();
    while (!done) ASSERT_NE(ctx.run_one_for(std::chrono::seconds(60)), 0u);
    work.reset();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(c.written(f));
  }
}

}  // namespace
}  // namespace vossel::index
