#include "vossel/store/packstore_upgrade_at_open.hpp"

#include <gtest/gtest.h>

#include <map>

#include "legacy_store_support.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/store/group_packstores.hpp"
#include "vossel/store/open_store.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

// A store directory of the older layout: every payload in "pack"/1 and
// bucket files of `version` pointing into it.
struct LegacyStore {
  fs::path root;
  std::vector<storage::ImmutableStoreEntry> entries;  // as written
  std::map<std::uint32_t, std::string> payloads;      // by serial
  fs::path store_dir() const { return root / "immutable"; }
  fs::path old_folder() const { return store_dir() / "pack"; }
};

// Five payloads over two groups and three buckets; entries 2 and 3 share a
// hash (different partitions) and therefore one payload. When
// `unreadable_serial` is set, that entry points past the end of the packfile.
LegacyStore make_legacy_store(const fs::path& root, std::uint32_t version, std::optional<std::uint32_t> unreadable = {}) {
  LegacyStore s{root, {}, {}};
  std::string pack;
  struct Payload {
    std::uint8_t g, b1;
    std::uint32_t serial;
  };
  const Payload layout[] = {{0x05, 0x01, 1}, {0x05, 0x01, 2}, {0x05, 0x40, 4}, {0xa0, 0x10, 5}, {0xa0, 0xff, 6}};
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<storage::ImmutableStoreEntry>> buckets;
  for (const auto& p : layout) {
    std::string payload = "payload-" + std::to_string(p.serial) + std::string(p.serial * 7, char('a' + p.serial));
    s.payloads[p.serial] = payload;
    const auto offset = static_cast<std::uint32_t>(pack.size());
    pack += payload;
    auto e = test::legacy_entry(p.g, p.b1, p.serial, 1, offset, static_cast<std::uint32_t>(payload.size()));
    if (unreadable == p.serial) e.data.pack_offset = 1u << 20;
    auto& bucket = buckets[{p.g, index::bucket_of(e.address.hash, 256)}];
    bucket.push_back(e);
    s.entries.push_back(e);
    if (p.serial == 2) {  // same hash, another partition: shares the payload
      auto twin = e;
      twin.partition[0] = 0x22;
      bucket.push_back(twin);
      s.entries.push_back(twin);
    }
  }
  for (const auto& [key, list] : buckets)
    test::write_bucket_file(s.store_dir(), key.first, key.second, test::bucket_file(version, list));
  fs::create_directories(s.old_folder());
  testing::write_file(s.old_folder() / "1", pack);
  return s;
}

std::uint32_t serial_of(const storage::ImmutableStoreEntry& e) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{e.address.hash[2 + i]} << (8 * i);
  return v;
}

// The entry of `store` with the address and partition of `wanted` (loading its bucket).
std::optional<storage::ImmutableStoreEntry> find(const LocalStoreRef& store, const storage::ImmutableStoreEntry& wanted) {
  auto& group = test::loaded_index_group(*store, wanted.address.hash[0]);
  const auto b = index::bucket_of(wanted.address.hash, group.bucket_count.load());
  if (!run_await(load_group_packstore(store->packstore(wanted.address.hash[0])))) return std::nullopt;
  auto& slot = group.slot(b);
  auto guard = run_await(slot.lock.lock());
  if (!guard || !run_await(index::ensure_bucket_loaded(group, b, slot))) return std::nullopt;
  auto match = index::find_in_bucket(slot.bucket, wanted.address, wanted.partition, storage::MatchLevel::MatchFull);
  if (match.level != storage::MatchLevel::MatchFull) return std::nullopt;
  return index::entry_at(slot.bucket, match.position);
}

std::string read_payload(const LocalStoreRef& store, const storage::ImmutableStoreEntry& e) {
  auto bytes = run_await(pack::read_packfile_payload(store->packstore(e.address.hash[0]), e.data.pack_file,
                                               e.data.pack_offset, e.data.size_payload));
  if (!bytes) return "<unreadable: " + bytes.error().display() + ">";
  return std::string((*bytes)->begin(), (*bytes)->end());
}

OpenedStore must_open(const fs::path& root) {
  auto opened = run_await(open_local_immutable_store(StoreOptions{root, kDefaultTuning, {}}));
  if (!opened) ADD_FAILURE() << opened.error().display();
  return opened ? std::move(*opened) : OpenedStore{};
}

class UpgradeAtOpenTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UpgradeAtOpenTest, EveryPayloadMovesToItsGroupAndTheOldFolderGoes) {
  testing::TempDir dir;
  const auto legacy = make_legacy_store(dir.path(), GetParam());
  std::weak_ptr<LocalImmutableStore> first;
  {
    auto opened = must_open(dir.path());
    ASSERT_TRUE(opened.store);
    first = opened.store;
    EXPECT_FALSE(fs::exists(legacy.old_folder()));
  }
  // A fresh store object reads what the upgrade left on disk.
  ASSERT_TRUE(first.expired());
  auto reopened = must_open(dir.path());
  ASSERT_TRUE(reopened.store);
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> location_of;
  for (const auto& written : legacy.entries) {
    SCOPED_TRACE(serial_of(written));
    auto found = find(reopened.store, written);
    ASSERT_TRUE(found.has_value());
    EXPECT_NE(found->data.pack_file, 0u);
    EXPECT_EQ(found->data.flags, written.data.flags);
    EXPECT_EQ(found->data.size_payload, written.data.size_payload);
    EXPECT_EQ(read_payload(reopened.store, *found), legacy.payloads.at(serial_of(written)));
    const auto b = index::bucket_of(written.address.hash, 256);
    EXPECT_EQ(test::file_version(index::bucket_path(legacy.store_dir(), written.address.hash[0], b)), 5u);
    auto [it, first] = location_of.try_emplace(serial_of(written), found->data.pack_file, found->data.pack_offset);
    if (!first) {
      EXPECT_EQ(it->second, std::make_pair(found->data.pack_file, found->data.pack_offset));
    }
  }
  // One copy per payload: group 0x05 holds serials 1, 2 (once) and 4.
  const auto group5 = index::group_directory(legacy.store_dir(), 0x05) / "pack" / "1";
  EXPECT_EQ(fs::file_size(group5),
            legacy.payloads.at(1).size() + legacy.payloads.at(2).size() + legacy.payloads.at(4).size());
}

INSTANTIATE_TEST_SUITE_P(BucketVersions, UpgradeAtOpenTest, ::testing::Values(1u, 2u));

TEST(UpgradeAtOpenFailureTest, UnreadablePayloadKeepsTheOldFolderAndFailsTheOpening) {
  testing::TempDir dir;
  const auto legacy = make_legacy_store(dir.path(), 2, 5);
  const auto bad_bucket = index::bucket_path(legacy.store_dir(), 0xa0, 0x10);
  const std::string before = testing::read_file(bad_bucket);
  const auto moved_bucket = index::bucket_path(legacy.store_dir(), 0x05, 0x01);
  const auto group5_pack = index::group_directory(legacy.store_dir(), 0x05) / "pack" / "1";
  std::uintmax_t group5_size = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto opened = run_await(open_local_immutable_store(StoreOptions{dir.path(), kDefaultTuning, {}}));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().display().find("Old packstore kept"), std::string::npos) << opened.error().display();
    EXPECT_TRUE(fs::is_regular_file(legacy.old_folder() / "1"));
    // The bucket of the unreadable payload still points into the old folder.
    EXPECT_EQ(testing::read_file(bad_bucket), before);
    // Buckets whose payloads all moved were written, and a retry skips them
    // instead of copying their payloads a second time.
    EXPECT_EQ(test::file_version(moved_bucket), 5u);
    if (attempt == 0) group5_size = fs::file_size(group5_pack);
    EXPECT_GT(group5_size, 0u);
    EXPECT_EQ(fs::file_size(group5_pack), group5_size);
  }
}

TEST(UpgradeAtOpenFailureTest, EmptyOrMissingOldFolderNeedsNoMove) {
  for (const bool with_empty_pack : {false, true}) {
    SCOPED_TRACE(with_empty_pack);
    testing::TempDir dir;
    const fs::path store_dir = dir.path() / "immutable";
    if (with_empty_pack) {
      fs::create_directories(store_dir / "pack");
      testing::write_file(store_dir / "pack" / "1", "");
    }
    auto opened = must_open(dir.path());
    ASSERT_TRUE(opened.store);
    EXPECT_FALSE(fs::exists(store_dir / "pack"));
    EXPECT_TRUE(fs::is_regular_file(store_dir / "info"));
  }
}

}  // namespace
}  // namespace vossel::store
