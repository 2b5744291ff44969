/*
 * Runs upgrade_old_packstore against a fake store and checks where payloads and index entries end
 * up. The old packfiles lie in one pack folder on disk and hold payloads of several groups; the
 * upgrade copies each payload into its group's packstore, points the entry at the copy and writes
 * the bucket. The old folder goes away once everything has been moved and written. After a failure
 * it stays, and a bucket still marked as legacy is taken up again by the next run. The fake keeps
 * buckets and group packstores in memory, so a test can look at both directly.
 */
#include "vossel/pack/packstore_upgrade.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pack_test_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packstore_append.hpp"

namespace vossel::pack::test {
namespace {

using ::testing::HasSubstr;
using storage::ImmutableStoreEntry;

// Log lines of the running test, as "target|message".
std::mutex g_log_mutex;
std::vector<std::string> g_log;
// Installed as a plain function, so it has no access to the fixture and collects into globals.
// Target and message come with explicit lengths, so they are copied by length and not read up to a
// terminator.
void capture(std::uint32_t, const char* target, std::size_t target_len, const char* message, std::size_t message_len) {
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(std::string(target, target_len) + "|" + std::string(message, message_len));
}

// A bucket starts out as legacy, meaning its entries still point into the old packfiles. Writing
// does not clear that flag here; a test that wants an already upgraded bucket sets it to false
// itself.
struct FakeBucket {
  bool legacy = true;
  std::vector<ImmutableStoreEntry> entries;  // index order
  bool dirty = false;
  int writes = 0;
};

// The store's index as the upgrade sees it: buckets in memory, group
// packstores in memory, a configurable claim and bucket write.
class FakeStore final : public PackstoreUpgradeStore {
 public:
  explicit FakeStore(fs::path dir) : dir_(std::move(dir)) {}

  std::optional<std::filesystem::path> store_dir() const override { return dir_; }
  asio::awaitable<PackResult<std::shared_ptr<void>>> claim_exclusive_with_reload() override {
    // Counted before the refusal, so a refused claim shows up in the count too.
    ++claims;
    if (refuse_claim) co_return std::unexpected(storage::StoreError::internal("lock file busy"));
    co_return std::make_shared<int>(0);
  }
  asio::awaitable<PackResult<void>> load_whole_store() override {
    ++whole_loads;
    co_return PackResult<void>();
  }
  // A group without a set count has one bucket, so a test sets a count just for groups where it
  // uses a higher bucket number.
  std::uint32_t bucket_count(std::uint8_t group) override { return bucket_counts.count(group) ? bucket_counts[group] : 1; }
  // Created on first request and then handed out again, so the test reads from the same packstore
  // the upgrade appended to.
  std::shared_ptr<Packstore> group_packstore(std::uint8_t group) override {
    std::lock_guard lock(mutex_);
    auto& packstore = packstores[group];
    if (!packstore) packstore = new_packstore(std::nullopt);
    return packstore;
  }
  // Asking for an unknown bucket adds an empty one to the map. Held keeps a reference into the
  // map, which stays valid because std::map does not move its elements when others are inserted.
  asio::awaitable<std::unique_ptr<UpgradeBucket>> lock_bucket(std::uint8_t group, std::uint32_t bucket) override {
    std::lock_guard lock(mutex_);
    co_return std::make_unique<Held>(buckets[{group, bucket}]);
  }
  // A failed write leaves the bucket dirty and is not counted in writes.
  asio::awaitable<bool> write_bucket(std::uint8_t group, std::uint32_t bucket) override {
    FakeBucket& fake = buckets[{group, bucket}];
    if (fail_writes) co_return false;
    ++fake.writes;
    fake.dirty = false;
    co_return true;
  }

  std::map<std::pair<unsigned, unsigned>, FakeBucket> buckets;
  std::map<unsigned, std::uint32_t> bucket_counts;
  std::map<unsigned, std::shared_ptr<Packstore>> packstores;
  bool refuse_claim = false;
  bool fail_writes = false;
  int claims = 0;
  int whole_loads = 0;

 private:
  // Works directly on the FakeBucket, so a changed entry is visible to the test at once, even if
  // the bucket is never written. This is how a test can tell that the upgrade left a bucket's
  // entries alone.
  struct Held final : UpgradeBucket {
    explicit Held(FakeBucket& b) : bucket(b) {}
    bool loaded_from_legacy_file() const override { return bucket.legacy; }
    std::size_t entry_count() const override { return bucket.entries.size(); }
    ImmutableStoreEntry entry(std::size_t position) const override { return bucket.entries[position]; }
    void set_entry(std::size_t position, const ImmutableStoreEntry& entry) override { bucket.entries[position] = entry; }
    void mark_dirty() override { bucket.dirty = true; }
    FakeBucket& bucket;
  };
  fs::path dir_;
  std::mutex mutex_;
};

// In these tests the first hash byte equals the group number and the second tells entries of a
// group apart. Passing 0 for the flags gives an entry without a local payload.
ImmutableStoreEntry entry_at(std::uint8_t first, std::uint8_t second, std::uint32_t pack_file, std::uint32_t offset,
                             std::uint32_t size, std::uint32_t flags = storage::kFlagPresent) {
  ImmutableStoreEntry entry;
  entry.address.hash[0] = first;
  entry.address.hash[1] = second;
  entry.data.flags = flags;
  entry.data.size_payload = size;
  entry.data.size_content = size;
  entry.data.pack_file = pack_file;
  entry.data.pack_offset = offset;
  return entry;
}

// Log level and sink are process-wide, so the fixture saves both and puts them back for the tests
// that follow. The log is emptied before the sink goes in, so lines of an earlier test cannot
// satisfy a check.
class PackstoreUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    previous_level_ = base::max_log_level();
    base::set_max_log_level(base::kLogInfo);
    previous_sink_ = base::install_vossel_log_sink(&capture);
    store_ = std::make_shared<FakeStore>(tmp_.path());
  }
  void TearDown() override {
    base::install_vossel_log_sink(previous_sink_);
    base::set_max_log_level(previous_level_);
  }
  FakeBucket& bucket(unsigned group, unsigned number) { return store_->buckets[{group, number}]; }
  // Matches any part of a "target|message" line, so a check can include the target or leave out a
  // tail that varies, such as a duration.
  bool logged(const std::string& line) {
    std::lock_guard lock(g_log_mutex);
    return std::any_of(g_log.begin(), g_log.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }
  // A second call with the same name replaces the content, which the retry test uses to make a
  // payload readable.
  void old_packfile(const std::string& name, const std::string& content) {
    fs::create_directories(tmp_.path() / "pack");
    write_file(tmp_.path() / "pack" / name, content);
  }
  // A failed read comes back as the error text in angle brackets, so the comparison fails with the
  // reason shown and no missing value is dereferenced.
  std::string group_payload(unsigned group, const ImmutableStoreEntry& entry) {
    auto bytes = run_await(read_packfile_payload(store_->group_packstore(static_cast<std::uint8_t>(group)),
                                           entry.data.pack_file, entry.data.pack_offset, entry.data.size_payload));
    return bytes ? text_of(*bytes) : "<" + bytes.error().display() + ">";
  }

  TempDir tmp_;
  std::shared_ptr<FakeStore> store_;
  std::uint32_t previous_level_ = base::kLogOff;
  base::VosselLogSink previous_sink_ = nullptr;
};

// Without a pack folder the upgrade ends before it claims the store or logs anything, so an
// ordinary opening does not pay for it.
TEST_F(PackstoreUpgrade, StoreWithoutOldFolderIsLeftAlone) {
  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->found_old_packstore);
  EXPECT_EQ(store_->claims, 0);
  std::lock_guard lock(g_log_mutex);
  EXPECT_TRUE(g_log.empty());
}

// A folder whose packfiles are all empty is removed straight away, without the message that
// announces a real upgrade.
TEST_F(PackstoreUpgrade, EmptyOldPackstoreIsRemoved) {
  old_packfile("1", "");
  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->old_packstore_removed);
  EXPECT_FALSE(fs::exists(tmp_.path() / "pack"));
  EXPECT_TRUE(logged("vossel_storage::local::immutable_store|Ignore upgrade of packstore, old packstore is empty"));
  EXPECT_FALSE(logged("Upgrading old global packfiles"));
}

TEST_F(PackstoreUpgrade, MovesPayloadsIntoTheirGroupsAndSharesRepeatedHashes) {
  old_packfile("1", "AAAABBBBBBCC");
  old_packfile("2", "dddd");
  // The default of one bucket would make the upgrade stop at bucket 0 and never reach bucket 31
  // below.
  store_->bucket_counts[0x10] = 32;
  auto& first = bucket(0x10, 0);
  // Same hash twice (two partitions): copied once, both point at the copy.
  first.entries = {entry_at(0x10, 1, 1, 0, 4, storage::kFlagPresent | 0x2),
                   entry_at(0x10, 1, 1, 0, 4, storage::kFlagPresent | 0x40000 | 0x1),
                   entry_at(0x10, 2, 0, 0, 9, 0),  // no local payload: untouched
                   entry_at(0x10, 3, 2, 0, 4)};
  first.entries[1].partition[0] = 1;
  bucket(0x10, 31).entries = {entry_at(0x10, 0xF9, 1, 4, 6)};
  bucket(0xEE, 0).entries = {entry_at(0xEE, 0, 1, 10, 2)};

  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->old_packstore_removed);
  // Five entries have a local payload, but the two with the same hash share one copy: AAAA, dddd,
  // BBBBBB and CC make 4.
  EXPECT_EQ(report->moved, 4u);
  EXPECT_FALSE(fs::exists(tmp_.path() / "pack"));

  const auto& moved = bucket(0x10, 0).entries;
  EXPECT_EQ(group_payload(0x10, moved[0]), "AAAA");
  EXPECT_EQ(moved[1].data.pack_file, moved[0].data.pack_file);
  EXPECT_EQ(moved[1].data.pack_offset, moved[0].data.pack_offset);
  // The second entry takes 0x2 from the entry whose copy it shares, in place of its own 0x1, and
  // keeps its own 0x40000.
  EXPECT_EQ(moved[1].data.flags, storage::kFlagPresent | 0x40000 | 0x2);
  EXPECT_EQ(moved[2], entry_at(0x10, 2, 0, 0, 9, 0));
  EXPECT_EQ(group_payload(0x10, moved[3]), "dddd");
  EXPECT_EQ(group_payload(0x10, bucket(0x10, 31).entries[0]), "BBBBBB");
  EXPECT_EQ(group_payload(0xEE, bucket(0xEE, 0).entries[0]), "CC");
  // Goes over every bucket in the map, including those that lock_bucket added when the upgrade
  // asked for them.
  for (const auto& [key, bucket] : store_->buckets) {
    EXPECT_EQ(bucket.writes, 1) << key.first << "/" << key.second;
    EXPECT_FALSE(bucket.dirty);
  }
  EXPECT_TRUE(logged("Upgrading old global packfiles to new group packfiles"));
  EXPECT_TRUE(logged("Packstore upgraded in "));
}

TEST_F(PackstoreUpgrade, UnreadablePayloadKeepsItsBucketAndTheOldFolder) {
  // Ten bytes: the entry at offset 8 with size 5 needs 13, while the one at offset 0 with size 3
  // can be read.
  old_packfile("1", "0123456789");
  const std::vector<storage::ImmutableStoreEntry> before = {entry_at(0x20, 0, 1, 8, 5),  // ends past the old packfile
                                                            entry_at(0x20, 1, 1, 0, 3)};
  bucket(0x20, 0).entries = before;
  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_FALSE(report);
  // The count covers the payload that failed. Its readable neighbour is held back with the bucket
  // but not counted.
  EXPECT_THAT(report.error().display(), HasSubstr("Old packstore kept: 1 payloads were not moved"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "pack" / "1"));

  // Untouched, unwritten and still legacy: the next opening moves it again.
  EXPECT_EQ(bucket(0x20, 0).entries, before);
  EXPECT_EQ(bucket(0x20, 0).writes, 0);
  EXPECT_FALSE(bucket(0x20, 0).dirty);
  EXPECT_TRUE(logged("Failed to read payload from old packstore in upgrade: Read from packstore failed"));

  // Once the payload can be read, the retry moves the whole bucket.
  old_packfile("1", "0123456789abc");
  auto retry = run_await(upgrade_old_packstore(store_));
  ASSERT_TRUE(retry) << retry.error().display();
  // With 13 bytes in the old packfile, offset 8 and size 5 end exactly at its end.
  EXPECT_EQ(group_payload(0x20, bucket(0x20, 0).entries[0]), "89abc");
  EXPECT_EQ(group_payload(0x20, bucket(0x20, 0).entries[1]), "012");
  EXPECT_FALSE(fs::exists(tmp_.path() / "pack"));
}

TEST_F(PackstoreUpgrade, BucketsWrittenByAnInterruptedRunAreSkipped) {
  old_packfile("1", "xyzw");
  auto& done = bucket(3, 0);
  done.legacy = false;
  // The same location exists in the old packfile, where it would give "xy" and not "gp". Nothing
  // in the entry tells the two apart, so the bucket's legacy flag has to decide; moving it again
  // would attach the wrong bytes.
  done.entries = {entry_at(3, 0, 1, 0, 2)};  // already points into the group packstore
  ASSERT_TRUE(run_await(append_payload(store_->group_packstore(3), bytes_of("gp"))));
  bucket(4, 0).entries = {entry_at(4, 0, 1, 2, 2)};

  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->moved, 1u);
  EXPECT_GE(report->skipped_buckets, 1u);
  EXPECT_TRUE(logged("Ignore upgrade of packstore for bucket 3 0, already upgraded"));
  EXPECT_EQ(bucket(3, 0).entries[0], entry_at(3, 0, 1, 0, 2));
  EXPECT_EQ(bucket(3, 0).writes, 0);
  // Bytes 2 to 4 of the old packfile, moved although another bucket was skipped.
  EXPECT_EQ(group_payload(4, bucket(4, 0).entries[0]), "zw");
  EXPECT_FALSE(fs::exists(tmp_.path() / "pack"));
}

// The payload can be copied, but the written index would still point into the old packfile, so the
// folder has to outlive a failed bucket write.
TEST_F(PackstoreUpgrade, UnwrittenBucketKeepsTheOldFolder) {
  old_packfile("1", "abc");
  bucket(1, 0).entries = {entry_at(1, 0, 1, 0, 3)};
  store_->fail_writes = true;
  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().display(), HasSubstr("buckets were not written"));
  EXPECT_TRUE(bucket(1, 0).dirty);
  EXPECT_TRUE(fs::exists(tmp_.path() / "pack" / "1"));
}

TEST_F(PackstoreUpgrade, RefusedClaimFailsTheOpening) {
  old_packfile("1", "abc");
  store_->refuse_claim = true;
  auto report = run_await(upgrade_old_packstore(store_));
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().display(), HasSubstr("Failed to claim the store for a packfile upgrade"));
  // The claim comes before the store is loaded, so a refusal ends the upgrade with no bucket read
  // or changed.
  EXPECT_EQ(store_->whole_loads, 0);
  EXPECT_TRUE(fs::exists(tmp_.path() / "pack" / "1"));
}

}  // namespace
}  // namespace vossel::pack::test
